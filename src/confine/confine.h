// A run's confinement. The run is two processes: this one, which never
// parses a byte of the input, prepares the output, names it and waits; and
// a child, which does the work holding only its descriptors (the input,
// standard output and error, its link to this one), so that code a hostile
// file takes over inside a demuxer or a decoder gets no more than those.
// The file rules are Landlock's, the system calls seccomp's, the bounds the
// kernel's limits; where the kernel offers no Landlock or no seccomp, the
// child goes on without it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace media {
struct Output;
}

namespace confine {

// What the kernel let a run have.
struct Applied {
  int landlock = 0;  // the Landlock ABI whose rights are handled, 0 for none
  bool seccomp = false;
};

// Confines the calling process for good: no file may be opened, looked up,
// made, named or removed, only the descriptors it holds read and written,
// and messages passed on link alone (-1 for none). Called once, on the main
// thread, before any other thread exists (threads inherit it). Never fails
// the run: what the kernel refuses is left out.
Applied apply(int link);

// Closes every descriptor the starting program left open but standard
// output and error (a file it was writing, a socket), and gives standard
// input, which a run never reads, the null device. Called first.
void closeInherited();

// How a run in a child ended: its exit status (the child's own, or 1 where
// it was killed or its output was not put in place), and, for a failure,
// the first line the child said, if it said one.
struct Ending {
  int status = 0;
  std::optional<std::string> said;
};

// Runs work in a confined child. Meanwhile this process does what the child
// asks of the output (out, null for none) and nothing else; a signal that
// would end it ends the child first and removes what replace mode was
// writing. input: the input's descriptor, which the child alone keeps;
// says: the descriptor the child's messages go to, which in the child is a
// pipe to this process instead, so that a run says one line at most
// whatever the child does. Called with no thread but the main one.
Ending split(media::Output* out, int input, int says, const std::function<int()>& work);

}  // namespace confine
