// Fuzz input as a file: FFmpeg opens media by name.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/media.h"

namespace fuzz {

class MemFile {
 public:
  MemFile(const uint8_t* data, size_t size) {
    fd_ = memfd_create("tessivo-fuzz", 0);
    for (size_t done = 0; fd_ >= 0 && done < size;) {
      ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
  ~MemFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A reader that lets a number of blocks through, then says the data has
// ended, so that no input runs for long.
class Bounded : public media::Reader {
 public:
  Bounded(media::Reader& r, int blocks) : r_(r), left_(blocks) {}
  bool add(const std::vector<const media::Track*>& t, double rate) override {
    return r_.add(t, rate);
  }
  bool start() override { return r_.start(); }
  bool next(media::Block& b) override {
    if (left_ == 0) return false;
    left_--;
    return r_.next(b);
  }
  media::Outcome outcome() const override { return r_.outcome(); }
  // Whether the reading was stopped short.
  bool cut() const { return left_ == 0; }

 private:
  media::Reader& r_;
  int left_;
};

}  // namespace fuzz
