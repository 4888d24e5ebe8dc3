// What the API server does to a Service on its way into the store: the defaults it fills in and the
// cluster IP it allocates. kubesim's cluster IPs are loopback addresses (127.30.0.0/16) so that the
// service proxy can listen on them on this host without any routing set up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/core/result.h"
#include "tools/kubesim/apiserver/status.h"

namespace quarvel::tools::kubesim {

inline constexpr std::string_view kServiceClusterIPRange = "127.30.0.0/16";

// The cluster IP (host byte order) a stored Service holds in the range; nullopt for a headless Service,
// an ExternalName one, or an address outside the range.
std::optional<uint32_t> ServiceClusterIP(const json& svc);

struct ServiceAllocator {
  // Whether an address is held by a Service (other than the one being written).
  std::function<bool(uint32_t)> taken;
  // Where the search for a free address resumes (any value; wrapped into the range), so that a freed
  // address is not handed out again at once (a client may still hold a connection to the Service that
  // had it). Updated by PrepareService.
  uint32_t* cursor = nullptr;
};

// Fills the defaults of a Service being created (`old` null) or replaced, and settles its cluster IP:
//  - type ClusterIP when unset; ports get protocol TCP and targetPort = port when unset;
//  - a Service without clusterIP gets a free address of the range (a replaced one keeps its own);
//  - a requested address must lie in the range and be free (422 otherwise, as the real allocator
//    refuses), and may not change once set; "None" makes the Service headless;
//  - ExternalName Services get no address.
// 422 (Invalid) for a refused request, 500 when the range is full.
Error PrepareService(const json* old, json& svc, const ServiceAllocator& alloc);

}  // namespace quarvel::tools::kubesim
