// A typed client of one custom kind in one namespace: the REST client's calls with records in and out.
//
//   using FunctionClient = kube::typed::TypedClient<v1::Function, FunctionTraits>;
//   FunctionClient functions(rest, "default");
//   Result<v1::Function> fn = co_await functions.Get(ctx, "hello");
//   if (kube::IsNotFound(fn.error())) ...
//
// Errors of the server stay StatusErrors (IsNotFound, IsConflict, ... keep working); an answer that does not
// decode into the record is an error naming the kind and the object. The built-in kinds have no records
// here: they stay JSON documents on the RestClient.
//
// lib/kube knows nothing of the records: `Traits` says where the kind is served and how it is encoded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/kube/rest/client.h"

namespace quarvel::kube::typed {

// What TypedClient needs to know of a kind T:
//   Traits::List                   the list record, with the list's metadata (resource version, continue)
//   Traits::resource()             where the kind is served
//   Traits::Encode(const T&)       its JSON
//   Traits::Decode(const json&)    the record, or the error of the first field that does not fit
//   Traits::DecodeList(const json&)
template <typename Traits, typename T>
concept KindTraits = requires(const T& object, const json& j) {
  typename Traits::List;
  { Traits::resource() } -> std::convertible_to<const Resource&>;
  { Traits::Encode(object) } -> std::convertible_to<json>;
  { Traits::Decode(j) } -> std::same_as<Result<T>>;
  { Traits::DecodeList(j) } -> std::same_as<Result<typename Traits::List>>;
};

namespace internal {
// `cause` as the error of an object of `kind` the server sent: `what` names the object ("ns/name").
Error DecodeError(std::string_view kind, std::string_view what, const Error& cause);
// "ns/name" of an object as the server sent it (its namespace or `ns`, and its name).
std::string ObjectRef(const json& object, std::string_view ns);
// Fills "apiVersion" and "kind" when the encoding left them out: the server wants them on every write.
void SetTypeMeta(json& object, const Resource& resource);
}  // namespace internal

template <typename T>
struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED or BOOKMARK (a bookmark carries only a resource version)
  T object;
};

template <typename T, typename Traits>
requires KindTraits<Traits, T>
class WatchStream final {
 public:
  WatchStream(std::unique_ptr<kube::WatchStream> raw, std::string ns)
      : raw_(std::move(raw)), ns_(std::move(ns)) {}

  // The next event; nullopt once the server ended the stream. An error when the connection broke, the
  // context ended, the server sent an ERROR event (its StatusError: IsGone says the resource version is too
  // old to resume from) or an object that does not decode. Not to be called again while a call is pending.
  boost::asio::awaitable<Result<std::optional<WatchEvent<T>>>> Next() {
    Result<std::optional<kube::WatchEvent>> event = co_await raw_->Next();
    if (!event.ok()) co_return event.error();
    if (!event->has_value()) co_return std::optional<WatchEvent<T>>();
    kube::WatchEvent& raw = **event;
    if (Error err = WatchEventError(raw)) co_return err;
    Result<T> object = Traits::Decode(raw.object);
    if (!object.ok()) {
      co_return internal::DecodeError(Traits::resource().kind,
                                      internal::ObjectRef(raw.object, ns_) + " in watch event " + raw.type,
                                      object.error());
    }
    co_return std::optional<WatchEvent<T>>(WatchEvent<T>{std::move(raw.type), std::move(object).value()});
  }

 private:
  std::unique_ptr<kube::WatchStream> raw_;
  std::string ns_;
};

// One kind in one namespace (empty: every namespace, for List and Watch). Cheap to copy; a call may
// outlive the client it was made on, as each takes what it needs along.
//
// Shorter forms are overloads rather than default arguments: g++ 12 destroys a class-type default
// argument of a call inside a co_await expression twice.
template <typename T, typename Traits>
requires KindTraits<Traits, T>
class TypedClient {
 public:
  using Object = T;
  using ObjectList = typename Traits::List;
  using Stream = WatchStream<T, Traits>;

  TypedClient(RestClientPtr client, std::string ns) : client_(std::move(client)), ns_(std::move(ns)) {}

  const std::string& ns() const { return ns_; }
  const RestClientPtr& rest() const { return client_; }

  boost::asio::awaitable<Result<T>> Get(Context ctx, std::string name) const {
    return DoGet(client_, ns_, std::move(ctx), std::move(name));
  }
  // The page of objects the options select, with the list's resource version (to watch from) and continue
  // token.
  boost::asio::awaitable<Result<ObjectList>> List(Context ctx, ListOptions opts) const {
    return DoList(client_, ns_, std::move(ctx), std::move(opts));
  }
  boost::asio::awaitable<Result<ObjectList>> List(Context ctx) const { return List(std::move(ctx), {}); }
  boost::asio::awaitable<Result<std::unique_ptr<Stream>>> Watch(Context ctx, ListOptions opts) const {
    return DoWatch(client_, ns_, std::move(ctx), std::move(opts));
  }
  boost::asio::awaitable<Result<std::unique_ptr<Stream>>> Watch(Context ctx) const {
    return Watch(std::move(ctx), {});
  }
  // The object as the server stored it (name, UID, resource version filled in).
  boost::asio::awaitable<Result<T>> Create(Context ctx, T object) const {
    return DoWrite(&RestClient::Create, client_, ns_, std::move(ctx), std::move(object));
  }
  // Replaces the whole object named by its metadata.name; a stale metadata.resourceVersion is a conflict.
  boost::asio::awaitable<Result<T>> Update(Context ctx, T object) const {
    return DoWrite(&RestClient::Update, client_, ns_, std::move(ctx), std::move(object));
  }
  // Replaces the status through the status subresource; a kind served without one answers NotFound.
  boost::asio::awaitable<Result<T>> UpdateStatus(Context ctx, T object) const {
    return DoWrite(&RestClient::UpdateStatus, client_, ns_, std::move(ctx), std::move(object));
  }
  boost::asio::awaitable<Result<T>> Patch(Context ctx, std::string name, PatchType type, std::string patch,
                                          std::string subresource) const {
    return DoPatch(client_, ns_, std::move(ctx), std::move(name), type, std::move(patch),
                   std::move(subresource));
  }
  boost::asio::awaitable<Result<T>> Patch(Context ctx, std::string name, PatchType type,
                                          std::string patch) const {
    return Patch(std::move(ctx), std::move(name), type, std::move(patch), {});
  }
  // No error once the server has accepted the deletion (finalizers may still hold the object a while).
  boost::asio::awaitable<Error> Delete(Context ctx, std::string name, DeleteOptions opts) const {
    return DoDelete(client_, ns_, std::move(ctx), std::move(name), std::move(opts));
  }
  boost::asio::awaitable<Error> Delete(Context ctx, std::string name) const {
    return Delete(std::move(ctx), std::move(name), {});
  }

 private:
  using Write = boost::asio::awaitable<Result<json>> (RestClient::*)(Context, const Resource&, std::string,
                                                                     json);

  static Result<T> DecodeObject(Result<json> answer, std::string_view ns) {
    if (!answer.ok()) return answer.error();
    Result<T> object = Traits::Decode(*answer);
    if (!object.ok()) {
      return internal::DecodeError(Traits::resource().kind, internal::ObjectRef(*answer, ns), object.error());
    }
    return object;
  }

  static boost::asio::awaitable<Result<T>> DoGet(RestClientPtr c, std::string ns, Context ctx,
                                                 std::string name) {
    co_return DecodeObject(co_await c->Get(ctx, Traits::resource(), ns, std::move(name)), ns);
  }

  static boost::asio::awaitable<Result<ObjectList>> DoList(RestClientPtr c, std::string ns, Context ctx,
                                                           ListOptions opts) {
    Result<json> answer = co_await c->List(ctx, Traits::resource(), ns, std::move(opts));
    if (!answer.ok()) co_return answer.error();
    Result<ObjectList> list = Traits::DecodeList(*answer);
    if (!list.ok()) {
      const Resource& r = Traits::resource();
      co_return internal::DecodeError(r.kind + "List",
                                      ns.empty() ? "of every namespace" : "of namespace " + ns, list.error());
    }
    co_return list;
  }

  static boost::asio::awaitable<Result<std::unique_ptr<Stream>>> DoWatch(RestClientPtr c, std::string ns,
                                                                         Context ctx, ListOptions opts) {
    Result<std::unique_ptr<kube::WatchStream>> raw =
        co_await c->Watch(ctx, Traits::resource(), ns, std::move(opts));
    if (!raw.ok()) co_return raw.error();
    co_return std::make_unique<Stream>(std::move(raw).value(), std::move(ns));
  }

  static boost::asio::awaitable<Result<T>> DoWrite(Write write, RestClientPtr c, std::string ns, Context ctx,
                                                   T object) {
    json body = Traits::Encode(object);
    internal::SetTypeMeta(body, Traits::resource());
    co_return DecodeObject(co_await ((*c).*write)(ctx, Traits::resource(), ns, std::move(body)), ns);
  }

  static boost::asio::awaitable<Result<T>> DoPatch(RestClientPtr c, std::string ns, Context ctx,
                                                   std::string name, PatchType type, std::string patch,
                                                   std::string subresource) {
    co_return DecodeObject(co_await c->Patch(ctx, Traits::resource(), ns, std::move(name), type,
                                             std::move(patch), std::move(subresource)),
                           ns);
  }

  static boost::asio::awaitable<Error> DoDelete(RestClientPtr c, std::string ns, Context ctx,
                                                std::string name, DeleteOptions opts) {
    Result<json> answer = co_await c->Delete(ctx, Traits::resource(), ns, std::move(name), std::move(opts));
    co_return answer.ok() ? Error() : answer.error();
  }

  RestClientPtr client_;
  std::string ns_;
};

}  // namespace quarvel::kube::typed
