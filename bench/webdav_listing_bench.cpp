// Reading a folder listing of 2000 entries (decoding and decomposing every
// name) against the baseline of only building its XML tree.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "disk/webdav/multistatus_listing.h"

namespace {

// The folder's own entry comes first, as in a depth-one WebDAV answer, so `entries` = 2000 gives
// 2001 responses.
std::string listingBody(int entries) {
  std::string body = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
  auto response = [](const std::string& href) {
    return "<D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop><D:displayname/></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
           "</D:propstat></D:response>";
  };
  body += response("/dav/folder/");
  // Each name holds percent-encoded UTF-8 and an encoded space, so reading it needs real decoding:
  // i = 7 stands for "café 7.txt".
  for (int i = 0; i < entries; ++i) body += response(fmt::format("/dav/folder/caf%C3%A9%20{}.txt", i));
  return body + "</D:multistatus>";
}

// Built on the first call and kept for the process, so both benchmarks parse the same bytes.
const std::string& body() {
  static const std::string text = listingBody(2000);
  return text;
}

void Baseline_XmlTreeOnly(benchmark::State& state) {
  for (auto _ : state) {
    quarn::disk::VQXMLDomParser parser;
    benchmark::DoNotOptimize(parser.parse(body()));
  }
}
BENCHMARK(Baseline_XmlTreeOnly);

// Passes the folder's own path along with the body, matching the href of the first response.
void ListingRead(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<quarn::disk::DavError> error;
    benchmark::DoNotOptimize(quarn::disk::parseFileList(body(), "/dav/folder/", &error));
  }
}
BENCHMARK(ListingRead);

}  // namespace

BENCHMARK_MAIN();
