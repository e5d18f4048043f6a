// Output files, for both commands: where a run may write, how two runs to one
// path keep out of each other's way, and what is left behind when a run
// fails or is killed. Every operation is relative to the output's folder,
// opened once, so that no path grows with the depth of the working folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

namespace media {

struct Output;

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
    // and a failure or a signal leaves nothing behind (a kill leaves the
    // hidden name, where there is one). A file it replaces keeps its
    // permissions, but for the set-user-ID and set-group-ID bits.
    replace,
  };
  // Why an output could not be had or put in place.
  struct Refusal {
    bool notAFile = false;  // something other than a file or a link stands there
    int err = 0;            // else the system's error number
    // The system's error, in French, as messages give causes.
    std::string cause() const;
  };

  // Decides, once, where a run writes: path as given, written as mode says.
  // Ahead of the run's confinement, it opens the file without a name in the
  // output's folder that open() will then take (a file written in place
  // takes it where nothing stands at the path yet), so that the run needs
  // no right to write in the folder, and tells whether the path names the
  // input (open for reading at inputFd) itself.
  static Output prepare(const std::string& path, Mode mode, int inputFd);
  // Opens the output for writing: never a device, a pipe, a socket or a
  // folder, whoever runs this. Null with why when it cannot. In place, an
  // older file is cut to its first head bytes, which the caller writes over
  // first; where the file will reach size bytes (0: not known), a
  // filesystem without room for them refuses it with ENOSPC before anything
  // is made or cut, counting what cutting an older file gives back. In a
  // confined run the process that names files does it, and hands over the
  // descriptor; no file the run writes may then grow past most bytes (0:
  // twice size and 64 MiB, or no bound where size is not known either).
  static std::unique_ptr<OutputFile> open(Output& output, Refusal& why, size_t head = 0,
                                          uint64_t size = 0, uint64_t most = 0);
  // The other end of open() and commit() for a confined run: does what the
  // run (the process writer) asks through link, and bounds the size of what
  // the writer writes as open() says. Gone before the output was put in
  // place, it leaves nothing of a file that replace mode was writing.
  class Service {
   public:
    Service(Output& output, int link, pid_t writer);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    // Answers the next request; false once the run has hung up (or asked
    // what no run asks).
    bool answer();
    // Whether the output was put in place with the size the run wrote.
    bool placed() const { return placed_; }

   private:
    Output& output_;
    int link_;
    pid_t writer_;
    std::unique_ptr<OutputFile> file_;
    bool placed_ = false;
  };
  ~OutputFile();
  // Removes the hidden file a run is writing, for an end that no step
  // foresaw; safe on any thread and in a signal handler.
  static void abandon();
  // From now on a signal that would end this process ends child first (the
  // confined run, whether or not it writes a file), then removes the hidden
  // file, as for any run.
  static void watchChild(pid_t child);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The open file, positioned at 0.
  int fd() const { return fd_; }
  // Closes the file and, in replace mode, puts it in place; false with why
  // when that fails, or when a file written in place is no longer at its
  // path (its folder removed, say).
  bool commit(Refusal& why);

 private:
  OutputFile() = default;
  static std::unique_ptr<OutputFile> make(Output& output, Refusal& why, size_t head,
                                          uint64_t size);
  bool place(Refusal& why);
  Mode mode_ = Mode::inPlace;
  int dir_ = -1, fd_ = -1;
  int link_ = -1;  // where commit() is asked for, in a confined run
  std::string base_, hidden_;  // hidden_: the name beside it, where it has one
  uint64_t freed_ = 0;         // the bytes an older file held before it was cut
  bool done_ = false;
};

// The file a command writes, decided once from its arguments
// (OutputFile::prepare).
struct Output {
  std::string path;  // as given, for messages
  OutputFile::Mode mode = OutputFile::Mode::inPlace;
  bool input = false;  // the path names the input file itself
  int unnamed = -1;    // the file prepared without a name, -1 for none
  int link = -1;       // in a confined run, the process that names files
};

}  // namespace media
