#pragma once
// The daemon's "mount" record as it crosses the wire: the service that
// answers it, the request's and the reply's keys and the backend names. The
// daemon reads and writes it through the catalogue; the mount library, which
// stands on this XPC stand-in and the light platform base alone, builds and
// reads it by hand. Both stand on this layer, so the record lives here.
//
// Request: {"method": "mount", "input": {"backend": "fskit"|"kernel",
//   "endpoint": <endpoint>, "mountPoint": <path>, "options": [<text>, ...]}}
// Reply:   {"output": {"error": <code>, "mountCommandStatus": <status>}}

namespace quarn::xpc::MountRecord {

inline constexpr const char* serviceName = "kx.quarn.mount";
inline constexpr const char* methodName = "mount";

// The request's framing.
inline constexpr const char* method = "method";
inline constexpr const char* input = "input";
inline constexpr const char* output = "output";

// The request's input.
inline constexpr const char* backend = "backend";
inline constexpr const char* fskitBackend = "fskit";
inline constexpr const char* kernelBackend = "kernel";
inline constexpr const char* endpoint = "endpoint";
inline constexpr const char* mountPoint = "mountPoint";
inline constexpr const char* options = "options";

// The reply's output.
inline constexpr const char* error = "error";
inline constexpr const char* mountCommandStatus = "mountCommandStatus";

}  // namespace quarn::xpc::MountRecord
