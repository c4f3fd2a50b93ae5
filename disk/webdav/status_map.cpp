/*
 * Translates the HTTP status of an answer into a DavError, or into none for success, using one
 * table per kind of request. mapStatus tries the success list, then the refusal header where the
 * table enables it, then the rules, and last the table's fallback code. The tables differ on
 * purpose of the request: 207 is success for a property update but kErrorLocked for a move or
 * delete. They are filled during static initialization, so static initializers in other source
 * files must not rely on them.
 */
#include "disk/webdav/status_map.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quarn::disk {

namespace {

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII header byte
  // can be.
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Session cookies and credentials of a response: errors travel to logs and
// windows, these must not travel with them.
bool carriesSecret(std::string_view headerName) {
  // Matching by substring also catches Set-Cookie, Proxy-Authorization and
  // Proxy-Authentication-Info. WWW-Authenticate does not match and is kept; it holds the server's
  // challenge, not credentials.
  return containsIgnoringCase(headerName, "cookie") || containsIgnoringCase(headerName, "authorization") ||
         containsIgnoringCase(headerName, "authentication-info");
}

}  // namespace

bool StatusTable::isSuccess(long status) const {
  // Success is by exact listing, not by the 2xx class: a 202 is an error for a table that does not
  // name it.
  return std::find(success.begin(), success.end(), status) != success.end();
}

std::optional<DavError> mapStatus(const StatusTable& table, const StatusInput& response) {
  if (table.isSuccess(response.status)) return std::nullopt;
  // The server's status line is attached only if the rule asks for it and the response has one;
  // otherwise the error carries the code alone.
  auto withLine = [&](std::int64_t code, bool carry) {
    if (carry && response.statusLine) return connectError(code, *response.statusLine);
    return connectError(code);
  };
  // This has to run before the rules, because the tables that enable it also have a plain 403 rule
  // that would answer first. A 403 without the header falls through to that rule.
  if (table.refusalExtension && response.status == 403) {
    for (const auto& [name, value] : response.headers) {
      if (name == "X-OV-REFUSAL-EXTENSION") {
        UserInfo headers;
        // The remaining headers go along in the error, so the receiver can read the details of the
        // refusal from them.
        for (const auto& [field, text] : response.headers)
          if (!carriesSecret(field)) headers.emplace(field, text);
        return connectError(kErrorRefusedExtension, std::move(headers));
      }
    }
  }
  // The first rule with the status wins, so a second entry for the same status in a table would
  // have no effect.
  for (const auto& rule : table.rules) {
    if (rule.status == response.status) return withLine(rule.code, rule.withStatusLine);
  }
  // Reached by any status that is neither a success nor in a rule, redirects included.
  return withLine(table.otherCode, table.otherWithStatusLine);
}

namespace status_tables {
namespace {
// Names for the flag of a rule or fallback: kLine puts the server's status line into the error,
// kBare leaves it out.
constexpr bool kLine = true;
constexpr bool kBare = false;

// The reads share one list.
std::vector<StatusRule> readRules() {
  // A change here affects each table built from this list: ranged reads, the property queries, the
  // existence check and the digest HEAD. Statuses missing from it, such as 409, get the table's
  // fallback code.
  return {{400, kErrorBadRequest, kLine},     {401, kErrorUnauthorized, kBare},
          {403, kErrorForbidden, kBare},      {404, kErrorNotFound, kBare},
          {500, kErrorServerError, kLine},    {503, kErrorServiceUnavailable, kLine}};
}
}  // namespace

// Both are successes at this level: 206 brings the part, 200 the whole file. Whether the bytes fit
// the request is a separate question, which RangeSelector answers by the same two statuses.
const StatusTable rangedGet{{200, 206}, readRules()};
// Differs from the shared read list in that no error carries the status line and 400 has no rule,
// so a 400 ends as kErrorUnexpectedStatus.
const StatusTable download{{200, 206},
                           {{401, kErrorUnauthorized, kBare},
                            {403, kErrorForbidden, kBare},
                            {404, kErrorNotFound, kBare},
                            {500, kErrorServerError, kBare},
                            {503, kErrorServiceUnavailable, kBare}},
                           kErrorUnexpectedStatus,
                           kBare};
// A 423 becomes kErrorLockedByOther here, while the other tables with a 423 rule use kErrorLocked,
// so callers have to test for a different code after an upload. The closing true enables the
// refusal header check for 403. A 401 has no rule and comes out as kErrorUnexpectedStatus with the
// status line.
const StatusTable put{{200, 201, 204},
                      {{400, kErrorBadRequest, kLine},
                       {403, kErrorForbidden, kBare},
                       {409, kErrorConflict, kBare},
                       {413, kErrorEntityTooLarge, kBare},
                       {415, kErrorUnsupportedMediaType, kLine},
                       {423, kErrorLockedByOther, kLine},
                       {500, kErrorServerError, kLine},
                       {503, kErrorServiceUnavailable, kLine},
                       {507, kErrorInsufficientStorage, kLine}},
                      kErrorUnexpectedStatus,
                      kLine,
                      true};
// A 207 answer to MOVE reports that some members could not be moved, so it counts as a failure and
// shares kErrorLocked with 423. As with put, a 403 is first checked for the refusal header.
const StatusTable move{{200, 201, 204},  // some servers answer a moved collection 200
                       {{207, kErrorLocked, kBare},
                        {423, kErrorLocked, kBare},
                        {400, kErrorBadRequest, kLine},
                        {403, kErrorForbidden, kBare},
                        {404, kErrorNotFound, kBare},
                        {409, kErrorConflict, kLine},
                        {500, kErrorServerError, kLine},
                        {502, kErrorBadGateway, kLine},
                        {503, kErrorServiceUnavailable, kLine}},
                       kErrorUnexpectedStatus,
                       kLine,
                       true};
// The fallback is kErrorServiceUnavailable, so 503 needs no rule, and unlisted statuses such as
// 207 or 423 get that code too. It belongs to both retry sets, so withRetries repeats the copy for
// them.
const StatusTable copy{{201, 204},
                       {{400, kErrorBadRequest, kBare},
                        {403, kErrorForbidden, kBare},
                        {404, kErrorNotFound, kBare},
                        {409, kErrorConflict, kBare},
                        {500, kErrorServerError, kBare},
                        {502, kErrorBadGateway, kBare}},
                       kErrorServiceUnavailable,
                       kBare};
// Servers answer a successful DELETE with 200 as well as 204.
const StatusTable remove{{200, 204},
                         {{207, kErrorLocked, kBare},
                          {423, kErrorLocked, kBare},
                          {400, kErrorBadRequest, kLine},
                          {401, kErrorUnauthorized, kBare},
                          {403, kErrorForbidden, kBare},
                          {404, kErrorNotFound, kBare},
                          {500, kErrorServerError, kLine},
                          {503, kErrorServiceUnavailable, kLine}}};
// For MKCOL a 405 means that something already exists at the address, hence kErrorAlreadyExists;
// acl, head and post map the same status to kErrorMethodNotAllowed. A caller that only wants the
// collection to exist can tell this case by its code.
const StatusTable mkcol{{201},
                        {{400, kErrorBadRequest, kLine},
                         {401, kErrorUnauthorized, kBare},
                         {403, kErrorForbidden, kBare},
                         {405, kErrorAlreadyExists, kBare},
                         {409, kErrorConflict, kLine},
                         {423, kErrorLocked, kBare},
                         {500, kErrorServerError, kLine},
                         {503, kErrorServiceUnavailable, kLine},
                         {507, kErrorInsufficientStorage, kLine}}};
// A new lock is answered 201 by servers that create the resource with it.
const StatusTable lock{{200, 201},
                       {{400, kErrorBadRequest, kLine},
                        {401, kErrorUnauthorized, kBare},
                        {403, kErrorForbidden, kBare},
                        {404, kErrorNotFound, kBare},
                        {423, kErrorLocked, kBare},
                        {500, kErrorServerError, kLine},
                        {503, kErrorServiceUnavailable, kLine},
                        {507, kErrorInsufficientStorage, kLine}},
                       kErrorUnexpectedStatus,
                       kBare};
// Only 204 ends the lock successfully; a 200 would be reported with the fallback code.
const StatusTable unlock{{204},
                         {{400, kErrorBadRequest, kLine},
                          {401, kErrorUnauthorized, kBare},
                          {403, kErrorForbidden, kBare},
                          {404, kErrorNotFound, kBare},
                          {409, kErrorConflict, kBare},
                          {423, kErrorLocked, kBare},
                          {500, kErrorServerError, kLine},
                          {503, kErrorServiceUnavailable, kLine}}};
// A 207 passes as success although its body may report failures of single properties, so a caller
// that needs certainty has to read the body as well.
const StatusTable proppatch{{200, 207},
                            {{400, kErrorBadRequest, kLine},
                             {401, kErrorUnauthorized, kBare},
                             {403, kErrorForbidden, kBare},
                             {404, kErrorNotFound, kBare},
                             {409, kErrorConflict, kLine},
                             {423, kErrorLocked, kBare},
                             {500, kErrorServerError, kLine},
                             {503, kErrorServiceUnavailable, kLine}}};
const StatusTable acl{{200},
                      {{400, kErrorBadRequest, kBare},
                       {401, kErrorUnauthorized, kBare},
                       {403, kErrorForbidden, kBare},
                       {404, kErrorNotFound, kBare},
                       {405, kErrorMethodNotAllowed, kLine},
                       {409, kErrorConflict, kLine},
                       {500, kErrorServerError, kLine},
                       {503, kErrorServiceUnavailable, kLine}}};
// Accepts 200 as well as 207, unlike the three property tables below, which take 207 alone and
// treat a plain 200 as an error.
const StatusTable namedProperties{{200, 207}, readRules()};
const StatusTable allProperties{{207}, readRules()};
const StatusTable collectionProperties{{207}, readRules(), kErrorUnexpectedStatus, kBare};
// An absent resource is not a success with a negative answer: 404 arrives as kErrorNotFound, and
// the caller has to tell it from real failures by that code.
const StatusTable exists{{207}, readRules(), kErrorUnexpectedStatus, kBare};
const StatusTable digestHead{{200}, readRules()};
// With just three rules, even 400, 500 and 503 get the fallback code instead of their usual ones.
const StatusTable report{{200, 207},
                         {{401, kErrorUnauthorized, kBare},
                          {403, kErrorForbidden, kBare},
                          {404, kErrorNotFound, kBare}}};
// Unlike digestHead, this one has its own rules for 405 and 409.
const StatusTable head{{200},
                       {{400, kErrorBadRequest, kLine},
                        {401, kErrorUnauthorized, kBare},
                        {403, kErrorForbidden, kBare},
                        {404, kErrorNotFound, kBare},
                        {405, kErrorMethodNotAllowed, kBare},
                        {409, kErrorConflict, kLine},
                        {500, kErrorServerError, kLine},
                        {503, kErrorServiceUnavailable, kLine}}};
// Has the same statuses and codes as head, but a 405 keeps the status line here.
const StatusTable post{{200},
                       {{400, kErrorBadRequest, kLine},
                        {401, kErrorUnauthorized, kBare},
                        {403, kErrorForbidden, kBare},
                        {404, kErrorNotFound, kBare},
                        {405, kErrorMethodNotAllowed, kLine},
                        {409, kErrorConflict, kLine},
                        {500, kErrorServerError, kLine},
                        {503, kErrorServiceUnavailable, kLine}},
                       kErrorUnexpectedStatus,
                       kBare};
// Even 403 carries the status line here, in contrast to the other tables. 401 and 404 have no
// rule, so both get the fallback code.
const StatusTable serverCheck{{200},
                              {{400, kErrorBadRequest, kLine},
                               {403, kErrorForbidden, kLine},
                               {500, kErrorServerError, kLine},
                               {503, kErrorServiceUnavailable, kLine}}};
}  // namespace status_tables

}  // namespace quarn::disk
