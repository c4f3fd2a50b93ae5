/*
 * Runs expat over a whole in-memory document and passes its events on to the caller's handlers.
 * parseDocument keeps a Context on its own stack as expat's user data; the callbacks share it to
 * count depth and to leave a mark when they stop the parser themselves. Once feeding ends, those
 * marks are looked at before expat's error code, which would report such a stop merely as an
 * aborted parse.
 */
#include "platform/xml/sax_parser.h"

#include <expat.h>

#include <climits>
#include <memory>
#include <string>

namespace quarn::xml {
namespace {

// Expat's own codes go out through the same ParseError::code, so these two must stay clear of the
// range expat uses.
constexpr int entityDeclarationRefused = 10001;
constexpr int nestingTooDeep = 10002;

struct Context {
  XML_Parser parser;
  const SaxHandlers* handlers;
  int cdataDepth = 0;
  int elementDepth = 0;
  bool refusedEntities = false;
  bool tooDeep = false;
};

void onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* c = static_cast<Context*>(data);
  // The 1024th open element still reaches the handler; the 1025th raises the count to 1025 and
  // stops the parser before startElement hears of it.
  if (++c->elementDepth > kMaximumElementDepth) {
    c->tooDeep = true;
    XML_StopParser(c->parser, XML_FALSE);
    return;
  }
  if (c->handlers->startElement) c->handlers->startElement(name);
}

void onEnd(void* data, const XML_Char* name) {
  auto* c = static_cast<Context*>(data);
  // After a refusal expat may still report the end of the element it stopped at.
  if (c->tooDeep) return;
  --c->elementDepth;
  if (c->handlers->endElement) c->handlers->endElement(name);
}

void onCharacters(void* data, const XML_Char* text, int length) {
  auto* c = static_cast<Context*>(data);
  if (c->cdataDepth > 0 || !c->handlers->characters) return;
  c->handlers->characters(std::string_view(text, static_cast<std::size_t>(length)));
}

void onCdataStart(void* data) { ++static_cast<Context*>(data)->cdataDepth; }
void onCdataEnd(void* data) { --static_cast<Context*>(data)->cdataDepth; }

// Entity declarations are how expansion bombs and external references start:
// refuse the document at the first one.
void onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                         const XML_Char*, const XML_Char*) {
  auto* c = static_cast<Context*>(data);
  c->refusedEntities = true;
  XML_StopParser(c->parser, XML_FALSE);
}

}  // namespace

// Events are delivered while the bytes are parsed, so handlers may already have run when an error
// comes back; a caller that builds something from them must discard it then.
std::optional<ParseError> parseDocument(std::string_view bytes, const SaxHandlers& handlers) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                      &XML_ParserFree);
  if (!parser) return ParseError{0, 0, 0, "out of memory creating the XML parser"};
  Context context{parser.get(), &handlers};
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onCharacters);
  XML_SetCdataSectionHandler(parser.get(), onCdataStart, onCdataEnd);
  XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // Feed in pieces that fit expat's int length.
  std::string_view rest = bytes;
  XML_Status status = XML_STATUS_OK;
  // The body runs at least once, so empty input still gets its final call and expat can report the
  // missing root element. An input of 1610612736 bytes goes in as 1073741823 bytes, not last, then
  // 536870913, last.
  do {
    std::size_t piece = rest.size() > INT_MAX / 2 ? INT_MAX / 2 : rest.size();
    bool last = piece == rest.size();
    status = XML_Parse(parser.get(), rest.data(), static_cast<int>(piece), last ? XML_TRUE : XML_FALSE);
    rest.remove_prefix(piece);
  } while (status == XML_STATUS_OK && !rest.empty());
  if (status == XML_STATUS_OK) return std::nullopt;

  ParseError error;
  error.line = static_cast<long>(XML_GetCurrentLineNumber(parser.get()));
  error.column = static_cast<long>(XML_GetCurrentColumnNumber(parser.get()));
  if (context.refusedEntities) {
    error.code = entityDeclarationRefused;
    error.message = "entity declarations are not accepted";
  } else if (context.tooDeep) {
    error.code = nestingTooDeep;
    error.message = "elements are nested deeper than " + std::to_string(kMaximumElementDepth);
  } else {
    error.code = static_cast<int>(XML_GetErrorCode(parser.get()));
    error.message = XML_ErrorString(XML_GetErrorCode(parser.get()));
  }
  return error;
}

}  // namespace quarn::xml
