// Dynamic admission: before a create, update or delete is stored, the webhooks that stored
// MutatingWebhookConfiguration and ValidatingWebhookConfiguration objects (admissionregistration.k8s.io/v1)
// register are asked about it with an AdmissionReview v1 over HTTPS.
//
// Who is called: configurations in name order, their webhooks in order; mutating ones first, each seeing
// the object as the ones before it left it, then the validating ones with the final object. A webhook is
// called when one of its rules matches the request (operations, apiGroups, apiVersions, resources with the
// "res", "res/sub", "*", "*/*", "res/*" and "*/sub" forms, scope), its namespaceSelector matches the
// labels of the object's namespace (a Namespace object is matched on its own labels; other cluster-scoped
// objects always pass; a namespace that has no object has just "kubernetes.io/metadata.name") and its
// objectSelector matches the labels of the object or of the old object. With matchPolicy Equivalent (the
// default) a rule naming another served version of the same resource matches too, and the webhook gets
// the object in that version.
//
// Where: clientConfig.url, or clientConfig.service (namespace, name, path, port 443 by default) resolved
// as the API server resolves it: the Service's port with that number, then a ready address of the
// Service's Endpoints and the endpoint port of the same name; the TLS name checked is
// "<service>.<namespace>.svc". The certificate must chain to clientConfig.caBundle (the system's roots
// when it is empty). Calls go directly, never through a proxy.
//
// Answers: allowed false refuses the request with the webhook's status, its message prefixed with
// `admission webhook "<name>" denied the request: ` (code at least 400). A mutating webhook's patch
// (patchType JSONPatch, base64) is applied to the object; a patch that changes apiVersion, kind,
// metadata.name or metadata.namespace refuses the request whatever the failure policy. Errors (no
// answer within timeoutSeconds, default 10; an answer that is not a well-formed AdmissionReview for
// this request, larger than 3 MiB, or whose patch does not apply; an address that cannot be found)
// refuse the request with a 500 under failurePolicy Fail (the default) and are logged and passed over
// under Ignore.
//
// Dry-run requests call only webhooks whose sideEffects are None or NoneOnDryRun; one that matches with
// other side effects refuses the request (400), as it could not be called without acting.
//
// Not done: reinvocationPolicy IfNeeded (a mutating webhook is called once), matchConditions (webhooks
// with them are called as if they matched), validating webhooks called one after another rather than
// at once, and the userInfo sent is kubesim's one administrator.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/http/message.h"
#include "tools/kubesim/apiserver/store.h"

namespace quarvel::http {
class Client;
}

namespace quarvel::tools::kubesim {

enum class AdmissionOperation { kCreate, kUpdate, kDelete };

struct AdmissionRequest {
  Target target;            // the resource, its version and the object's namespace and name
  std::string subresource;  // "", "status" or "scale"
  AdmissionOperation operation = AdmissionOperation::kCreate;
  json object;      // null for DELETE; the autoscaling/v1 Scale for the scale subresource
  json old_object;  // null for CREATE
  bool dry_run = false;
};

class Admission final {
 public:
  struct Options {
    Store* store = nullptr;
    // Where the webhook calls run.
    boost::asio::any_io_executor executor;
    // Drives the calls' time limits.
    ClockPtr clock;
    std::function<void(std::string_view)> log;
  };

  // Largest webhook answer read.
  static constexpr size_t kMaxResponseBytes = 3 << 20;

  explicit Admission(Options options);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Whether some stored webhook has a rule for this operation on this resource (selectors not looked
  // at): when none has, a write needs no admission at all.
  bool Wants(AdmissionOperation op, const ResourceInfo& info, const std::string& version,
             const std::string& subresource) const;

  // Runs the webhooks; the object as the mutating webhooks left it (null for DELETE), or the Status
  // error the request is refused with.
  http::asio::awaitable<Result<json>> Admit(AdmissionRequest request);

  struct Hook;

 private:
  // Posts the review to the webhook; its answer's "response", checked for form.
  http::asio::awaitable<Result<json>> CallHook(const Hook& hook, json review);
  Result<std::shared_ptr<http::Client>> ClientFor(const std::string& ca_pem, const std::string& server_name);

  Options opts_;
  Mutex mu_;
  // Clients by CA bundle and TLS name, so that connections to a webhook are kept and reused.
  std::map<std::string, std::shared_ptr<http::Client>> clients_ GUARDED_BY(mu_);
  // Spreads calls over a Service's ready endpoints.
  std::atomic<uint64_t> turn_{0};
};

}  // namespace quarvel::tools::kubesim
