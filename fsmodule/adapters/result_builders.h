#pragma once
// The result builders of the two generations. The newer one asks for the
// attributes the host requested of the call's result class and wraps the
// payload into an object of that class (none when the class's initializer
// answers none, which the volume turns into EIO). The older one asks for no
// attributes, except where a call says otherwise, and answers plain values.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "fsmodule/volume/request_conventions.h"
#include "platform/fskit/values.h"

namespace quarn::fsmodule::adapters {

template <class R, class Payload>
ResultBuilder<Payload, std::shared_ptr<R>> handlerResult(std::function<std::shared_ptr<R>(Payload)> make) {
  return ResultBuilder<Payload, std::shared_ptr<R>>(
      R::requestedAttributes().wantedAttributes,
      [make = std::move(make)](Payload payload) -> std::optional<std::shared_ptr<R>> {
        std::shared_ptr<R> result = make(std::move(payload));
        if (!result) return std::nullopt;
        return result;
      });
}

// The same for operations without a payload: no attributes asked for.
template <class R>
ResultBuilder<void, std::shared_ptr<R>> handlerResult(std::function<std::shared_ptr<R>()> make) {
  return ResultBuilder<void, std::shared_ptr<R>>(fskit::FSItemAttribute(),
                                                 [make = std::move(make)]() -> std::optional<std::shared_ptr<R>> {
                                                   std::shared_ptr<R> result = make();
                                                   if (!result) return std::nullopt;
                                                   return result;
                                                 });
}

template <class Result, class Payload>
ResultBuilder<Payload, Result> plainResult(std::function<Result(Payload)> make,
                                           fskit::FSItemAttribute wanted = fskit::FSItemAttribute()) {
  return ResultBuilder<Payload, Result>(
      wanted, [make = std::move(make)](Payload payload) -> std::optional<Result> { return make(std::move(payload)); });
}

}  // namespace quarn::fsmodule::adapters
