// The input context, the failure exit, track selection and the commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media.h"

namespace tessivo {

// Set once by run() before any command starts, then only read.
extern std::vector<std::string> a;              // arguments, program path first
extern std::string url;                         // a[2] made absolute, for messages
extern media::Asset asset;                      // the opened input
extern std::vector<const media::Track*> audio;  // its audio tracks, in order
extern const media::Track* video;               // its first video track, or null
extern double dur;                              // its duration in seconds

// Writes the message and a line feed to standard error, exits with status 1.
// Control characters in it, and bytes that are not UTF-8, are written as
// escapes (\n, \t, \r, \xHH), so that the line is one line of UTF-8.
[[noreturn]] void fail(const std::string& message);

// Fails with "écriture impossible : sortie standard" when a line of standard
// output could not be written; called once a command's last line is out.
void delivered();

// The text with its control characters escaped, as fail writes it.
std::string escaped(const std::string& text);

// The tracks a selector names: "mix" for all of them, else one position.
std::vector<const media::Track*> pick(const std::string& selector);

// The position a selector names among count tracks, if any.
std::optional<size_t> position(std::string_view selector, size_t count);

// A path made absolute against the working directory.
std::string absolute(const std::string& path);

// The whole program; returns the exit status of a finished command.
int run(int argc, char** argv);

// The commands; out is what the run prepared for the command's file.
void probe();
void extract(media::Output& out);
void proxy(media::Output& out);

}  // namespace tessivo
