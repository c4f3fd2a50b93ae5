#pragma once
// A ranged downloader for the block cache's tests: files of any size whose
// bytes follow a formula of position and version, handed over in uneven
// runs, with every request recorded and failures to order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "disk/volume/ranged_downloader.h"

namespace quarn::disk::testing {

inline char formulaByte(std::int64_t position, int version) {
  return static_cast<char>((position * 131 + position / 7919 + version * 17) & 0xff);
}

inline std::string formulaBytes(std::int64_t from, std::int64_t length, int version = 0) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  for (std::int64_t i = 0; i < length; ++i) bytes[static_cast<std::size_t>(i)] = formulaByte(from + i, version);
  return bytes;
}

class FakeDownloader : public RangedDownloader {
public:
  struct Request {
    std::string path;
    std::int64_t start;
    std::int64_t end;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct File {
    std::int64_t size = 0;
    int version = 0;
    // Fails after handing over this many bytes (0: fails at once).
    std::optional<std::int64_t> failAfter;
  };

  std::map<std::string, File> files;
  std::vector<Request> requests;

  bool download(std::string_view path, std::int64_t start, std::int64_t end, const headers::RangeSink& sink,
                ErrorOut error) override {
    requests.push_back(Request{std::string(path), start, end});
    auto found = files.find(std::string(path));
    if (found == files.end()) {
      setError(error, connectError(kErrorNotFound));
      return false;
    }
    const auto& file = found->second;
    auto stop = end < 0 ? file.size : std::min(file.size, end + 1);
    auto limit = file.failAfter ? std::min(stop, start + *file.failAfter) : stop;
    // Uneven runs, as a network delivers them.
    static constexpr std::int64_t runs[] = {1, 16384, 40000, 7, 65536, 100000};
    std::string buffer;
    std::int64_t at = start;
    for (std::size_t n = 0; at < limit; ++n) {
      auto length = std::min(runs[n % std::size(runs)], limit - at);
      buffer.resize(static_cast<std::size_t>(length));
      for (std::int64_t i = 0; i < length; ++i) buffer[static_cast<std::size_t>(i)] = formulaByte(at + i, file.version);
      sink(at, buffer.data(), buffer.size());
      at += length;
    }
    if (limit < stop) {
      setError(error, connectError(kErrorTimeout));
      return false;
    }
    return true;
  }
};

}  // namespace quarn::disk::testing
