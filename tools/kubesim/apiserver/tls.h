// A self-signed serving certificate for kubesim's HTTPS: valid for 127.0.0.1, ::1 and localhost, and its
// own CA, so a kubeconfig can carry it as certificate-authority-data.
#pragma once

#include <string>

#include "lib/core/result.h"

namespace quarvel::tools::kubesim {

struct CertificatePem {
  std::string cert;
  std::string key;
};

Result<CertificatePem> MakeSelfSignedCertificate();

}  // namespace quarvel::tools::kubesim
