/*
 * Makes the REST client first and wraps it in a shared Clientset; if that client cannot be made,
 * its error is returned and no Clientset is created.
 */
#include "pkg/generated/clientset.h"

#include <utility>

namespace quarvel::generated {

Result<std::shared_ptr<Clientset>> Clientset::Make(boost::asio::any_io_executor executor,
                                                   kube::RestConfig config, kube::RestClientOptions options) {
  Result<kube::RestClientPtr> rest =
      kube::RestClient::Make(std::move(executor), std::move(config), std::move(options));
  if (!rest.ok()) return rest.error();
  return std::make_shared<Clientset>(std::move(rest).value());
}

}  // namespace quarvel::generated
