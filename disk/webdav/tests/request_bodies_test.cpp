/*
 * Pins the exact text of the XML and form bodies sent to the server. Each test calls a builder
 * with plain values and compares the whole string, so prefixes, element order, escaping and even
 * odd spaces are part of the contract. No server or parser takes part.
 */
#include <gtest/gtest.h>

#include "disk/webdav/request_bodies.h"

namespace quarn::disk {
namespace {

// "]]>" would end a CDATA section, so it is split over two: "a]]>b" becomes a section with "a]]"
// and one with ">b". In "]]]>" the extra bracket simply stays in the first section.
TEST(RequestBodies, CDATAKeepsEveryCharacter) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "<![CDATA[plain]]>"},
      {"", "<![CDATA[]]>"},
      {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
      {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
      {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
  };
  for (const auto& c : cases) EXPECT_EQ(bodies::cdata(c.value), c.expected) << c.value;
}

TEST(RequestBodies, PropertyUpdateSetsAndRemoves) {
  // The removal stands between two values, yet all values are gathered into one set block, in
  // their order, ahead of the remove block. A block without entries is left out, as the two later
  // calls show.
  PropertyUpdates updates{{"comment", "a<b & \"c\"'"}, {"gone", std::nullopt}, {"expire", "2026/01/01 00:00:00"}};
  EXPECT_EQ(bodies::propertyUpdate(updates, "http://ns.example/", false),
            R"(<?xml version="1.0" ?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="http://ns.example/">)"
            "<D:set><D:prop><Z:comment>a&lt;b &amp; &quot;c&quot;&#039;</Z:comment>"
            "<Z:expire>2026/01/01 00:00:00</Z:expire></D:prop></D:set>"
            "<D:remove><D:prop><Z:gone/></D:prop></D:remove></D:propertyupdate>");
  // The last argument selects CDATA instead of entity escaping, with the same splitting of "]]>".
  EXPECT_EQ(bodies::propertyUpdate({{"x", "]]>"}}, "urn:n", true),
            R"(<?xml version="1.0" ?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:n">)"
            "<D:set><D:prop><Z:x><![CDATA[]]]]><![CDATA[>]]></Z:x></D:prop></D:set></D:propertyupdate>");
  EXPECT_EQ(bodies::propertyUpdate({{"x", std::nullopt}}, "urn:n", false),
            R"(<?xml version="1.0" ?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:n">)"
            "<D:remove><D:prop><Z:x/></D:prop></D:remove></D:propertyupdate>");
}

// Names and namespaces pair up by index. DAV: is D, and others get letters from E on at first use,
// so the repeated urn:x gives b and d the same E.
TEST(RequestBodies, NamedPropertiesGiveEachNamespaceOnePrefix) {
  EXPECT_EQ(bodies::namedProperties({"a", "b", "c", "d"}, {"DAV:", "urn:x", "urn:y", "urn:x"}),
            R"(<?xml version="1.0" encoding="utf-8" ?><D:propfind xmlns:D="DAV:" xmlns:E="urn:x" xmlns:F="urn:y">)"
            "<D:prop><D:a/><E:b/><F:c/><E:d/></D:prop></D:propfind>");
  EXPECT_EQ(bodies::namedProperties({"lockdiscovery"}, {"DAV:"}),
            R"(<?xml version="1.0" encoding="utf-8" ?><D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/></D:prop></D:propfind>)");
}

// Unescaped, this owner would close its element early and add another one to the request.
TEST(RequestBodies, LockOwnerIsEscaped) {
  EXPECT_EQ(bodies::lockInfo(false, "ann</D:owner><x>"),
            R"(<?xml version="1.0" encoding="utf-8" ?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)"
            "<D:locktype><D:write/></D:locktype><D:owner>ann&lt;/D:owner&gt;&lt;x&gt;</D:owner></D:lockinfo >");
  EXPECT_NE(bodies::lockInfo(true, "ann").find("<D:shared/>"), std::string::npos);
}

TEST(RequestBodies, FixedBodies) {
  EXPECT_EQ(bodies::defaultPropfind(),
            R"(<?xml version="1.0" encoding="utf-8" ?><D:propfind xmlns:D="DAV:"><D:allprop/><D:include>)"
            R"(<D:supported-live-property-set/><D:supported-report-set/></D:include></D:propfind>)");
  EXPECT_EQ(bodies::acl(), R"(<?xml version="1.0" encoding="utf-8" ?><D:acl  xmlns:D="DAV:"></D:acl >)");
  // Values are joined as given, without percent-encoding.
  EXPECT_EQ(bodies::formFields({{"a", "1"}, {"b", "x y"}}), "a=1&b=x y");
  EXPECT_EQ(bodies::formFields({}), "");
}

}  // namespace
}  // namespace quarn::disk
