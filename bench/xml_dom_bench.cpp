// Building the XML tree for a large multistatus answer, against the bare
// event parser reading the same bytes (the baseline of the same run).
#include <benchmark/benchmark.h>

#include <string>

#include "disk/webdav/xml_dom_parser.h"
#include "platform/xml/sax_parser.h"

namespace {

// Sizes vary with the index, so the text differs between entries: i = 3 gives file-3.txt with a
// content length of 51.
std::string multistatus(int responses) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  for (int i = 0; i < responses; ++i)
    body += "  <D:response><D:href>/dav/folder/file-" + std::to_string(i) +
            ".txt</D:href><D:propstat><D:prop><D:getlastmodified>Thu, 17 Dec 2026 00:00:00 GMT"
            "</D:getlastmodified><D:getcontentlength>" +
            std::to_string(i * 17) +
            "</D:getcontentlength><D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
            "</D:propstat></D:response>\n";
  return body + "</D:multistatus>\n";
}

// The handlers do almost nothing, so the time is that of the parser and its callbacks. They
// capture `elements` by reference, and the count runs on across iterations.
void BM_EventParserBaseline(benchmark::State& state) {
  const std::string body = multistatus(static_cast<int>(state.range(0)));
  std::size_t elements = 0;
  quarn::xml::SaxHandlers handlers;
  handlers.startElement = [&](std::string_view) { ++elements; };
  // Marking the pointer as used keeps the compiler from dropping the callback's work.
  handlers.characters = [&](std::string_view text) { benchmark::DoNotOptimize(text.data()); };
  for (auto _ : state) benchmark::DoNotOptimize(quarn::xml::parseDocument(body, handlers));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The parser is constructed and destroyed inside the loop, so each pass also pays for setting up
// and freeing the tree.
void BM_DomTree(benchmark::State& state) {
  const std::string body = multistatus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    quarn::disk::VQXMLDomParser parser;
    benchmark::DoNotOptimize(parser.parse(body));
    benchmark::DoNotOptimize(parser.rootElement());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The argument reaches multistatus() through state.range(0); both benchmarks need the same value
// for their times to be comparable.
BENCHMARK(BM_EventParserBaseline)->Arg(1000);
BENCHMARK(BM_DomTree)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
