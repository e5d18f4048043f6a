// Output files, for both commands: where a run may write, how two runs to one
// path keep out of each other's way, and what is left behind when a run
// fails or is killed. Every operation is relative to the output's folder,
// opened once, so that no path grows with the depth of the working folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace media {

class OutputFile {
 public:
  enum class Mode {
    // Written where it is, under an advisory lock held for the run: a second
    // run to the same path waits for the first to end, then writes its own
    // file whole. What a failure leaves stays.
    inPlace,
    // Written beside the path under a short hidden name and put in its place
    // by commit(): until then an older file stays as it was, and a failure
    // or a signal removes the hidden file.
    replace,
  };
  enum class Refusal {
    none,
    notAFile,  // something other than a file or a link is there
    io,        // the folder or the file cannot be opened or written
  };

  // Opens path for writing: never a device, a pipe, a socket or a folder,
  // whoever runs this. Null with why and, for io, the system's reason.
  static std::unique_ptr<OutputFile> open(const std::string& path, Mode mode, Refusal& why,
                                          std::string& reason);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The open file, positioned at 0.
  int fd() const { return fd_; }
  // A name that opens this very file, for libraries that open by name.
  std::string url() const;
  // Closes the file and, in replace mode, puts it in place; false with why
  // and reason when that fails (the hidden file is then removed).
  bool commit(Refusal& why, std::string& reason);

 private:
  OutputFile() = default;
  Mode mode_ = Mode::inPlace;
  int dir_ = -1, fd_ = -1;
  std::string base_, hidden_;
  bool done_ = false;
};

}  // namespace media
