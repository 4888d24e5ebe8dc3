// A self-signed serving certificate for kubesim's HTTPS: valid for 127.0.0.1, ::1 and localhost, and its
// own CA, so a kubeconfig can carry it as certificate-authority-data. `dns_names` are added to the names it
// is valid for (a test server standing for a Service, "svc.ns.svc").
#pragma once

#include <string>
#include <vector>

#include "lib/core/result.h"

namespace quarvel::tools::kubesim {

struct CertificatePem {
  std::string cert;
  std::string key;
};

Result<CertificatePem> MakeSelfSignedCertificate(const std::vector<std::string>& dns_names = {});

}  // namespace quarvel::tools::kubesim
