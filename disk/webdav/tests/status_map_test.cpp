/*
 * Checks how an HTTP status becomes a disk error. Each WebDAV operation has its own table, and
 * mapStatus looks the status up there, returning nothing for success or an error whose userInfo
 * may carry the status line or the answer's headers. The tests cover the tables row by row, then
 * an answer without a status line, and last the refusal of a file extension.
 */
#include <gtest/gtest.h>

#include "disk/webdav/status_map.h"

namespace quarn::disk {
namespace {

struct Case {
  const char* name;
  const StatusTable* table;
  int status;
  std::optional<std::int64_t> code;  // none: success
  // True when the error must hold the status line under "OUTPUT"; false means that userInfo must
  // be empty.
  bool carriesLine;
};

// The same status can mean different things: 423 is "locked by another" for PUT, "unavailable" for
// COPY and "locked" for UNLOCK. 207 is a failure for MOVE and DELETE although it is in the 2xx
// range, because a multi-status answer reports items that could not be handled. Changing a row for
// one operation must therefore not be carried over to the others.
TEST(StatusMap, OperationTables) {
  const Case cases[] = {
      {"ranged GET 206", &status_tables::rangedGet, 206, std::nullopt, false},
      {"ranged GET 404 is bare", &status_tables::rangedGet, 404, kErrorNotFound, false},
      {"ranged GET 416 is unexpected", &status_tables::rangedGet, 416, kErrorUnexpectedStatus, true},
      {"download 500 carries nothing", &status_tables::download, 500, kErrorServerError, false},
      {"PUT 423 is locked by another", &status_tables::put, 423, kErrorLockedByOther, true},
      {"PUT 413", &status_tables::put, 413, kErrorEntityTooLarge, false},
      {"PUT plain 403", &status_tables::put, 403, kErrorForbidden, false},
      {"MOVE 200 succeeds", &status_tables::move, 200, std::nullopt, false},
      {"MOVE 207 is locked", &status_tables::move, 207, kErrorLocked, false},
      {"MOVE 502", &status_tables::move, 502, kErrorBadGateway, true},
      {"COPY 423 is unavailable", &status_tables::copy, 423, kErrorServiceUnavailable, false},
      {"COPY 409 carries nothing", &status_tables::copy, 409, kErrorConflict, false},
      {"DELETE 200 succeeds", &status_tables::remove, 200, std::nullopt, false},
      {"DELETE 204 succeeds", &status_tables::remove, 204, std::nullopt, false},
      {"DELETE 207 is locked", &status_tables::remove, 207, kErrorLocked, false},
      {"MKCOL 200 is unexpected", &status_tables::mkcol, 200, kErrorUnexpectedStatus, true},
      {"MKCOL 405 already exists", &status_tables::mkcol, 405, kErrorAlreadyExists, false},
      {"LOCK 201 succeeds", &status_tables::lock, 201, std::nullopt, false},
      {"LOCK 409 is bare", &status_tables::lock, 409, kErrorUnexpectedStatus, false},
      {"UNLOCK 423", &status_tables::unlock, 423, kErrorLocked, false},
      {"UNLOCK 409: no such lock here", &status_tables::unlock, 409, kErrorConflict, false},
      {"ACL 400 is bare", &status_tables::acl, 400, kErrorBadRequest, false},
      {"ACL 405", &status_tables::acl, 405, kErrorMethodNotAllowed, true},
      {"listing 200 is unexpected", &status_tables::allProperties, 200, kErrorUnexpectedStatus, true},
      {"existence 302 is bare", &status_tables::exists, 302, kErrorUnexpectedStatus, false},
      {"no answer at all", &status_tables::namedProperties, 0, kErrorUnexpectedStatus, true},
      {"server check 404", &status_tables::serverCheck, 404, kErrorUnexpectedStatus, true},
      {"server check 403 carries the line", &status_tables::serverCheck, 403, kErrorForbidden, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line contains the status number, so the comparison below shows that it was handed on
    // unchanged.
    StatusInput input{c.status, "HTTP/1.1 " + std::to_string(c.status) + " Reason", {}};
    auto error = mapStatus(*c.table, input);
    ASSERT_EQ(error.has_value(), c.code.has_value());
    // Success has no error to look into, so the row ends here.
    if (!error) continue;
    EXPECT_EQ(error->domain, "TDWebDAVConnectError");
    EXPECT_EQ(error->code, *c.code);
    if (c.carriesLine) {
      // infoOf gives a null pointer for a missing key, so this must stop the test before the next
      // line dereferences it.
      ASSERT_NE(infoOf(*error, "OUTPUT"), nullptr);
      EXPECT_EQ(*infoOf(*error, "OUTPUT"), *input.statusLine);
    } else {
      EXPECT_TRUE(error->userInfo.empty());
    }
  }
}

// PUT with 500 still gives its code when no status line was received, and no empty "OUTPUT" entry
// is made up for it.
TEST(StatusMap, NoStatusLineMeansNoUserInfo) {
  auto error = mapStatus(status_tables::put, StatusInput{500, std::nullopt, {}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrorServerError);
  EXPECT_TRUE(error->userInfo.empty());
}

TEST(StatusMap, RefusedExtensionCarriesEveryHeaderButCookiesAndCredentials) {
  // The first header is what turns a 403 into a refused extension; without it PUT gives a plain
  // kErrorForbidden, as the table above has it.
  HeaderFields kept{{"X-OV-REFUSAL-EXTENSION", "exe"}, {"Server", "fake"}};
  HeaderFields headers = kept;
  // Whatever their case: a refusal is logged and shown, a session is not.
  headers.insert(headers.end(), {{"Set-Cookie", "session=s3cr3t; Path=/"},
                                 {"set-cookie2", "old=s3cr3t"},
                                 {"Authorization", "Basic YWxpY2U6czNjcjN0"},
                                 {"Proxy-Authorization", "Basic cGF0OnMzY3IzdA=="},
                                 {"Authentication-Info", "nextnonce=\"s3cr3t\""}});
  for (const auto* table : {&status_tables::put, &status_tables::move}) {
    auto error = mapStatus(*table, StatusInput{403, "HTTP/1.1 403 Forbidden", headers});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorRefusedExtension);
    // Equality, not mere presence, is checked: the five headers added above must be gone, and the
    // status line must not have been added either.
    EXPECT_EQ(error->userInfo, UserInfo(kept.begin(), kept.end()));
  }
  // COPY does not look at the extension header, so the same answer stays an ordinary 403.
  auto copy = mapStatus(status_tables::copy, StatusInput{403, "HTTP/1.1 403 Forbidden", headers});
  EXPECT_EQ(copy->code, kErrorForbidden);
}

}  // namespace
}  // namespace quarn::disk
