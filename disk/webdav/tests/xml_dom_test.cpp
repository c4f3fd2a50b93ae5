/*
 * Checks the DOM parser that reads WebDAV answers, from the text given to parse to the tree of
 * nodes and the calls made to a delegate. One shared multistatus document drives the lookup tests,
 * while small inline documents drive the failures and the order of events. The nodes are reached
 * through the parser that built them, so each test keeps its parser alive while it looks at them.
 * A failed parse is expected to report exactly one error, yet to leave the part of the tree it had
 * built.
 */
#include <gtest/gtest.h>

#include "disk/webdav/xml_dom_parser.h"

namespace quarn::disk {
namespace {

// Mixes what real answers mix: upper and lower case names, two prefixes, a CDATA section, an
// escaped ampersand and line breaks between elements.
constexpr const char* kMultistatus = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ov="urn:ov">
  <D:response>
    <D:HREF>/dav/a.txt</D:HREF>
    <D:propstat>
      <D:prop><D:getLastModified>Thu, 17 Dec 2026 00:00:00 GMT</D:getLastModified><ov:foldertype><![CDATA[primary]]></ov:foldertype></D:prop>
      <D:status>HTTP/1.1 200 OK</D:status>
    </D:propstat>
  </D:response>
  <D:response><D:href>/dav/b &amp; c.txt</D:href></D:response>
</D:multistatus>)";

TEST(XMLDom, NamesAreLowerCaseLocalNamesAndLookupsFollowDirectChildren) {
  VQXMLDomParser parser;
  ASSERT_TRUE(parser.parse(kMultistatus));
  const VQXMLDomNode* root = parser.rootElement();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->elementName(), "multistatus");
  EXPECT_EQ(root->depth(), 0);

  auto responses = root->findName("response");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0]->findFirstName("href")->elementValue(), "/dav/a.txt");
  // Lookups compare with the stored name and do not convert their argument, so the caller has to
  // give lower case without a prefix.
  EXPECT_EQ(responses[0]->findFirstName("HREF"), nullptr);
  EXPECT_EQ(responses[0]->findFirstName("D:href"), nullptr);
  EXPECT_EQ(responses[1]->findFirstName("href")->elementValue(), "/dav/b & c.txt");

  auto* modified = responses[0]->findFirstXName("propstat/prop/getlastmodified");
  ASSERT_NE(modified, nullptr);
  EXPECT_EQ(modified->elementValue(), "Thu, 17 Dec 2026 00:00:00 GMT");
  // The root counts as 0: multistatus 0, response 1, propstat 2, prop 3, getlastmodified 4.
  EXPECT_EQ(modified->depth(), 4);
  EXPECT_EQ(modified->parent()->elementName(), "prop");
  // One missing step ends the whole path with null, so callers can test a long path once instead
  // of at every level.
  EXPECT_EQ(responses[0]->findFirstXName("propstat/missing/getlastmodified"), nullptr);
  EXPECT_EQ(responses[0]->findFirstXName(""), responses[0]);

  // A CDATA value reads back absent.
  auto* folderType = responses[0]->findFirstXName("propstat/prop/foldertype");
  ASSERT_NE(folderType, nullptr);
  EXPECT_FALSE(folderType->elementValue());

  // Only direct children are searched; whitespace between children is kept.
  EXPECT_TRUE(root->findName("href").empty());
  ASSERT_TRUE(root->elementValue());
  EXPECT_EQ(root->elementValue()->find_first_not_of(" \n"), std::string::npos);

  EXPECT_EQ(root->findIndexName("response", 0), 0);
  EXPECT_EQ(root->findIndexName("response", 1), 1);
  EXPECT_EQ(root->findIndexName("response", 2), -1);
  EXPECT_EQ(root->findIndexName("propstat", 0), -1);
  EXPECT_EQ(modified->findIndexName("x", 0), -1);
  // Has no result to check; it only has to get through the whole tree.
  root->debugDump();
}

TEST(XMLDom, ElementNamesKeepOnlyTheTextAfterTheLastColon) {
  struct Case {
    const char* qualified;
    const char* stored;
  } cases[] = {{"a:b:c", "c"}, {"D:HREF", "href"}, {"plain", "plain"}, {"X:", ""}, {"MiXeD", "mixed"}};
  for (auto& c : cases) EXPECT_EQ(VQXMLDomParser::localName(c.qualified), c.stored) << c.qualified;
}

TEST(XMLDom, MalformedInputAnswersNoWithTheTreeBuiltSoFar) {
  // hasRoot tells how far the parser came. "mismatched tags" had already opened its root, whereas
  // both entity declarations are refused before the root begins. The cut document ends just ahead
  // of its second response, which leaves one.
  struct Case {
    const char* name;
    std::string input;
    bool hasRoot;
    std::size_t responses;
  } cases[] = {
      {"empty", "", false, 0},
      {"whitespace only", "  \n", false, 0},
      {"not xml", "HTTP/1.1 500", false, 0},
      {"cut in the middle", std::string(kMultistatus).substr(0, std::string(kMultistatus).find("<D:response><D:href>")),
       true, 1},
      {"mismatched tags", "<a><b></a></b>", true, 0},
      {"entity declaration", "<!DOCTYPE a [<!ENTITY x \"boom\">]><a>&x;</a>", false, 0},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", false, 0},
      {"undefined entity", "<a>&nothing;</a>", true, 0},
  };
  for (auto& c : cases) {
    struct Counter : VQXMLDomParserDelegate {
      int errors = 0;
      int finished = 0;
      void parserError(VQXMLDomParser&) override { ++errors; }
      void parserDidFinishDocument(VQXMLDomParser&) override { ++finished; }
    } counter;
    VQXMLDomParser parser;
    parser.setDelegate(&counter);
    EXPECT_FALSE(parser.parse(c.input)) << c.name;
    EXPECT_TRUE(parser.error()) << c.name;
    // Exactly one error and no finish: a delegate hears one of the two endings, not both.
    EXPECT_EQ(counter.errors, 1) << c.name;
    EXPECT_EQ(counter.finished, 0) << c.name;
    EXPECT_EQ(parser.rootElement() != nullptr, c.hasRoot) << c.name;
    // Several cases have no root at all, so the count is compared only where there is a tree.
    if (parser.rootElement()) {
      EXPECT_EQ(parser.rootElement()->findName("response").size(), c.responses) << c.name;
    }
  }
}

TEST(XMLDom, DelegateHearsStartsAndEndsInDocumentOrder) {
  struct Recorder : VQXMLDomParserDelegate {
    std::vector<std::string> events;
    void parserDidStartNode(VQXMLDomParser&, const VQXMLDomNode& n) override { events.push_back("+" + n.elementName()); }
    void parserDidEndNode(VQXMLDomParser&, const VQXMLDomNode& n) override { events.push_back("-" + n.elementName()); }
    void parserDidFinishDocument(VQXMLDomParser&) override { events.push_back("end"); }
  } recorder;
  VQXMLDomParser parser;
  parser.setDelegate(&recorder);
  ASSERT_TRUE(parser.parse("<a:x xmlns:a='u'><a:Y>1</a:Y><z/></a:x>"));
  // A self-closing element is reported with a start and an end like any other, and the finish
  // comes after the root has ended.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"+x", "+y", "-y", "+z", "-z", "-x", "end"}));
  EXPECT_FALSE(parser.rootElement()->findFirstName("z")->elementValue());
  EXPECT_FALSE(parser.error());
}

}  // namespace
}  // namespace quarn::disk
