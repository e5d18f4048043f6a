// Output files, for both commands: where a run may write, how two runs to one
// path keep out of each other's way, and what is left behind when a run
// fails or is killed. Every operation is relative to the output's folder,
// opened once, so that no path grows with the depth of the working folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace media {

class OutputFile {
 public:
  enum class Mode {
    // Written where it is, under an advisory lock held for the run: a run
    // that cannot have the file to itself fails at once. What a failure
    // leaves stays.
    inPlace,
    // Written as a file without a name in the output's folder (beside it
    // under a short hidden name where the filesystem cannot do that) and put
    // in its place by commit(): until then an older file stays as it was,
    // and a failure, a signal or a kill leaves nothing behind. A file it
    // replaces keeps its permissions.
    replace,
  };
  // Why an output could not be had or put in place.
  struct Refusal {
    bool notAFile = false;  // something other than a file or a link stands there
    int err = 0;            // else the system's error number
    // The system's error, in French, as messages give causes.
    std::string cause() const;
  };

  // Opens path for writing: never a device, a pipe, a socket or a folder,
  // whoever runs this. Null with why when it cannot. In place, an older file
  // is cut to its first head bytes, which the caller writes over first;
  // where the file will reach size bytes (0: not known), a filesystem
  // without room for them refuses it with ENOSPC before anything is made
  // or cut, counting what cutting an older file gives back.
  static std::unique_ptr<OutputFile> open(const std::string& path, Mode mode, Refusal& why,
                                          size_t head = 0, uint64_t size = 0);
  ~OutputFile();
  // Opens, ahead of the run's confinement, the file without a name in the
  // output's folder that open() will then take for that path and mode (a
  // file written in place takes it where nothing stands at the path yet),
  // so that the confined run needs no right to write in the folder. Returns
  // it, or -1 where the filesystem has no unnamed files or the folder cannot
  // be opened; nothing is left of it if the run ends without using it.
  static int prepare(const std::string& path, Mode mode);
  // Removes the hidden file a run is writing, for an end that no step
  // foresaw; safe on any thread.
  static void abandon();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The open file, positioned at 0.
  int fd() const { return fd_; }
  // A name that opens this very file, for libraries that open by name.
  std::string url() const;
  // Closes the file and, in replace mode, puts it in place; false with why
  // when that fails, or when a file written in place is no longer at its
  // path (its folder removed, say).
  bool commit(Refusal& why);

 private:
  OutputFile() = default;
  bool place(Refusal& why);
  Mode mode_ = Mode::inPlace;
  int dir_ = -1, fd_ = -1;
  std::string base_, hidden_;  // hidden_: the name beside it, where it has one
  bool done_ = false;
};

}  // namespace media
