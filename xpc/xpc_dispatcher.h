#pragma once
// XPCDispatcher: the server side of typed remote methods. Handlers are
// registered under their descriptor's identifier; handle(event) routes each
// request dictionary by its "method" to its handler, decodes "input", awaits
// the handler and sends {"output": ...}, {"error": <declared failure>} or an
// empty reply on the request's own connection. One-way methods get no reply.
//
// A handler receives the decoded input (nothing for methods without input)
// and returns:
//   - methods with a failure: Outcome<Output, Failure> (it may also throw the
//     Failure value itself);
//   - methods without: the Output (void for nothing).
// Any other trouble (no or non-string "method", no handler, a missing or
// undecodable input, a handler that throws anything else, an output that
// cannot be encoded) is logged in the "xpc" category and answered with no
// reply at all; the server goes on serving.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/protected.h"
#include "platform/runtime/async.h"
#include "platform/xpc/object.h"
#include "xpc/xpc_decoder.h"
#include "xpc/xpc_encoder.h"
#include "xpc/xpc_errors.h"
#include "xpc/xpc_method.h"

namespace quarn::qnxpc {

class XPCDispatcher {
public:
  // The two values a reply carries ("output", "error"; empty handles for
  // none), or nothing for the no-reply mark of a one-way method.
  using ReplyValues = std::optional<std::pair<xpc::Object, xpc::Object>>;
  using StoredHandler = std::function<runtime::Async<ReplyValues>(xpc::Object input)>;

  static std::shared_ptr<XPCDispatcher> make() { return std::make_shared<XPCDispatcher>(); }
  XPCDispatcher() = default;
  XPCDispatcher(const XPCDispatcher&) = delete;
  XPCDispatcher& operator=(const XPCDispatcher&) = delete;

  // Replaces any handler registered earlier under the same identifier; may
  // be called at any time, also from a handler.
  template <class I, class O, class F, class Handler>
  void registerMethod(const XPCMethod::Descriptor<I, O, F>& method, Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    store(method.identifier(), [shared](xpc::Object input) { return runStored<I, O, F>(shared, std::move(input)); });
  }

  // False for anything but a dictionary (connection errors and the like);
  // true once a request has been dispatched.
  runtime::Async<bool> handle(xpc::Object event);

  // Serves one request dictionary.
  runtime::Async<void> dispatch(xpc::Object message);

private:
  void store(const std::string& identifier, StoredHandler handler);
  std::optional<StoredHandler> lookup(const std::string& identifier);

  template <class I, class Handler>
  static auto invoke(Handler& handler, const xpc::Object& input) {
    if constexpr (IsNothing<I>) return handler();
    else if constexpr (IsRawObject<I>) return handler(input);
    else return handler(XPCDecoder().decode<I>(input));
  }

  template <class O>
  static xpc::Object encodeOutput(const O& output) {
    if constexpr (IsRawObject<O>) return output;
    else return XPCEncoder().encode(output);
  }

  template <class I, class O, class F, class Handler>
  static runtime::Async<ReplyValues> runStored(std::shared_ptr<Handler> handler, xpc::Object input) {
    if constexpr (!IsNothing<I>) {
      if (!input) throw XPCMessageError(XPCMessageError::missingMessagePart);
    }
    if constexpr (std::is_same_v<F, Never>) {
      if constexpr (std::is_void_v<O>) {
        co_await invoke<I>(*handler, input);
        co_return std::nullopt;
      } else {
        O output = co_await invoke<I>(*handler, input);
        co_return std::make_pair(encodeOutput(output), xpc::Object());
      }
    } else {
      std::optional<Outcome<O, F>> outcome;
      try {
        outcome.emplace(co_await invoke<I>(*handler, input));
      } catch (const F& failure) {
        outcome.emplace(tl::unexpected<F>(failure));
      }
      if (!*outcome) co_return std::make_pair(xpc::Object(), XPCEncoder().encode(outcome->error()));
      if constexpr (std::is_void_v<O>) {
        co_return std::make_pair(xpc::Object(), xpc::Object());
      } else {
        co_return std::make_pair(encodeOutput(**outcome), xpc::Object());
      }
    }
  }

  foundation::Protected<std::map<std::string, StoredHandler, std::less<>>> handlers_{{}};
};

}  // namespace quarn::qnxpc
