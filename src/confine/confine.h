// A run's confinement: once it is applied, the process may read its input,
// write its output and nothing else, so that code a hostile file takes over
// inside a demuxer or a decoder gets no more than that. The file rules are
// Landlock's, the system calls seccomp's; where the kernel offers neither,
// the run goes on unconfined.
#pragma once

#include <optional>
#include <string>

namespace confine {

struct Output {
  std::string path;
  // In place: the file itself is written (or made, where nothing is there
  // yet). Replaced: a file is written in the output's folder and renamed
  // over the path, so the folder's files may be made, written and removed.
  bool inPlace = true;
  // A file without a name already open in the output's folder, which the
  // run will give the output's name (-1 for none): the run then needs no
  // right to write in the folder, only to make a name there (and, to
  // replace, to remove one), so that nothing else in the folder, the input
  // among them, can be written.
  int unnamed = -1;
};

struct Rules {
  std::string input;             // read only
  std::optional<Output> output;  // none for a run that writes no file
};

// What the kernel let a run have.
struct Applied {
  int landlock = 0;  // the Landlock ABI whose rights are handled, 0 for none
  bool seccomp = false;
};

// Confines the calling process for good. Called once, on the main thread,
// before any other thread exists (threads inherit it) and before the input's
// first byte is parsed. Never fails the run: what the kernel refuses is left
// out.
Applied apply(const Rules& rules);

}  // namespace confine
