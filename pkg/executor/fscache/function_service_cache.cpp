/*
 * Records running function services in two separate stores and tracks when each was last used. Add
 * fills three linked indexes: by_function_ holds the record under UID and resource version, while
 * by_address_ and by_function_uid_ hold only metadata that leads back to it, so a lookup through
 * them takes two steps. AddFunc fills pool_ instead, and the two stores never see each other's
 * records. Lookups stamp the stored record's atime, which the ListOld methods and the DeleteOld
 * methods then compare with an age. Code that changes one index must keep the other two in step.
 */
#include "pkg/executor/fscache/function_service_cache.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "pkg/executor/util/dump_file.h"

namespace quarvel::executor::fscache {

nlohmann::json ToJson(const ObjectReference& ref) {
  nlohmann::json j = nlohmann::json::object();
  auto put = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put("kind", ref.kind);
  put("namespace", ref.namespace_);
  put("name", ref.name);
  put("uid", ref.uid);
  put("apiVersion", ref.api_version);
  put("resourceVersion", ref.resource_version);
  put("fieldPath", ref.field_path);
  return j;
}

// The pool's key also carries the generation, unlike the key of by_function_, so records that
// differ only in generation are separate entries in the pool but the same one in the index.
crd::CacheKeyURG KeyURG(const v1::ObjectMeta& meta) {
  return crd::CacheKeyURG{meta.uid, meta.resource_version, meta.generation};
}

namespace {

crd::CacheKeyUR KeyUR(const v1::ObjectMeta& meta) { return crd::CacheKeyUR{meta.uid, meta.resource_version}; }

bool SameVersion(const v1::ObjectMeta& a, const v1::ObjectMeta& b) {
  return a.uid == b.uid && a.resource_version == b.resource_version;
}

// Removes `key` from one of the record's indexes. The cache's Delete never fails (a missing key is not an
// error), so there is nothing to handle.
template <typename Cache, typename Key>
void Forget(Cache& cache, const Key& key) {
  cache.Delete(key).IgnoreError();
}

}  // namespace

// The indexes are built from the member clock_, since the parameter has been moved from by then;
// clock_ must therefore stay declared before them in the class.
FunctionServiceCache::FunctionServiceCache(log::Logger logger, ClockPtr clock,
                                           const metrics::Metrics* metrics)
    : logger_(logger.Named("function_service_cache")),
      clock_(std::move(clock)),
      metrics_(metrics),
      by_function_(cache::Cache<crd::CacheKeyUR, FuncSvcPtr>::Make(Duration(0), Duration(0), clock_)),
      by_address_(cache::Cache<std::string, MetaPtr>::Make(Duration(0), Duration(0), clock_)),
      by_function_uid_(cache::Cache<std::string, MetaPtr>::Make(Duration(0), Duration(0), clock_)),
      pool_(logger.Named("conn_function_cache")) {}

// Stamps the shared record first and copies it afterwards, so the copy carries the new time. Later
// uses stamp only the stored record, and the copy's atime falls behind.
FuncSvc FunctionServiceCache::Stamped(const FuncSvcPtr& stored) {
  stored->atime.Store(clock_->Now());
  return *stored;
}

Result<FuncSvc> FunctionServiceCache::GetByFunction(const v1::ObjectMeta& meta) {
  Result<FuncSvcPtr> got = by_function_->Get(KeyUR(meta));
  if (!got.ok()) return got.error();
  return Stamped(*got);
}

// The UID leads to the version added last, whose metadata then gives the key of the record. A miss
// at either step returns that step's error and stamps nothing.
Result<FuncSvc> FunctionServiceCache::GetByFunctionUID(const std::string& uid) {
  Result<MetaPtr> meta = by_function_uid_->Get(uid);
  if (!meta.ok()) return meta.error();
  Result<FuncSvcPtr> got = by_function_->Get(KeyUR(**meta));
  if (!got.ok()) return got.error();
  return Stamped(*got);
}

boost::asio::awaitable<Result<FuncSvc>> FunctionServiceCache::GetFuncSvc(Context ctx, crd::CacheKeyURG key,
                                                                         int64_t requests_per_pod,
                                                                         int64_t concurrency) {
  Result<FuncSvcPtr> got =
      co_await pool_.GetSvcValue(std::move(ctx), std::move(key), requests_per_pod, concurrency);
  // The pool's error is returned unchanged, so the caller can still tell its kinds apart.
  if (!got.ok()) {
    logger_.Info("Not found in Cache", log::Error(got.error()));
    co_return got.error();
  }
  co_return Stamped(*got);
}

// An empty optional means the record was stored, a filled one holds the earlier record of the same
// version, and an error means the new record was not kept. For example, with version 5 at address
// A, adding version 6 at A stores the new record, finds the address held by the same UID, drops
// version 5 and then points both the address and the UID at version 6.
Result<std::optional<FuncSvc>> FunctionServiceCache::Add(const FuncSvc& fsvc) {
  if (fsvc.function == nullptr) return New("error caching fsvc: the record names no function");
  auto stored = std::make_shared<FuncSvc>(fsvc);
  // Both times start equal, whatever the caller's copy held, so the running time observed at
  // removal is zero for a service that was never used again.
  const WallTime now = clock_->Now();
  stored->ctime.Store(now);
  stored->atime.Store(now);
  const v1::ObjectMeta& meta = *fsvc.function;

  auto set = by_function_->Set(KeyUR(meta), stored);
  if (set.error) {
    if (set.existing_value == nullptr) return set.error;
    // This version is recorded already: the earlier record stays, its use renewed.
    return std::optional<FuncSvc>(Stamped(set.existing_value));
  }

  auto address_set = by_address_->Set(fsvc.address, fsvc.function);
  if (address_set.error) {
    const MetaPtr& holder = address_set.existing_value;
    if (holder == nullptr || holder->uid != meta.uid) {
      // Another function serves at this address: refuse the record whole rather than leave it reachable
      // through one index only.
      Forget(*by_function_, KeyUR(meta));
      return Errorf("error caching fsvc: {}", address_set.error);
    }
  }
  // A newer version of a recorded function supersedes the older one, whose record goes (a function UID has
  // one recorded version, so the idle reaper sees every record).
  Result<MetaPtr> previous = by_function_uid_->Get(meta.uid);
  // The UID index can still name this very version after its record has gone from by_function_.
  // Dropping it then would remove the record stored a few lines above, hence the comparison.
  if (previous.ok() && !SameVersion(**previous, meta)) DropRecord(KeyUR(**previous));
  if (address_set.error) {
    // Set reports an error for a key that is present instead of replacing its value, so the old
    // entry has to go first. The UID index below is handled the same way.
    Forget(*by_address_, fsvc.address);
    (void)by_address_->Set(fsvc.address, fsvc.function);
  }
  Forget(*by_function_uid_, meta.uid);
  auto uid_set = by_function_uid_->Set(meta.uid, fsvc.function);
  // Takes back the two entries already written, so that a failed call leaves no record that
  // ListOld, which walks the UID index, would miss.
  if (uid_set.error) {
    Forget(*by_function_, KeyUR(meta));
    Forget(*by_address_, fsvc.address);
    return Errorf("error caching fsvc by function uid: {}", uid_set.error);
  }
  return std::optional<FuncSvc>();
}

// Removes a superseded record from by_function_, and from by_address_ if the address still leads
// to this version. The UID entry is left to Add, which replaces it next. A record stored at 100 s
// and last used at 160 s adds 60 to the running summary; a missing key adds nothing.
void FunctionServiceCache::DropRecord(const crd::CacheKeyUR& key) {
  Result<FuncSvcPtr> old = by_function_->Get(key);
  if (!old.ok()) return;
  const FuncSvcPtr record = *old;
  Forget(*by_function_, key);
  Result<MetaPtr> at = by_address_->Get(record->address);
  if (at.ok() && (*at)->uid == key.uid && (*at)->resource_version == key.resource_version) {
    Forget(*by_address_, record->address);
  }
  if (record->function != nullptr) {
    const metrics::Metrics& m = metrics_ ? *metrics_ : metrics::Shared();
    m.func_running_summary.WithLabelValues(record->function->name, record->function->namespace_)
        .Observe(std::chrono::duration<double>(record->atime.Load() - record->ctime.Load()).count());
  }
}

// Stores the record in the pool alone, so GetByFunction, TouchByAddress and ListOld do not find
// it. A record without a function goes in under an empty key.
void FunctionServiceCache::AddFunc(const FuncSvc& fsvc, int64_t requests_per_pod, int64_t svcs_retain) {
  auto stored = std::make_shared<FuncSvc>(fsvc);
  const WallTime now = clock_->Now();
  stored->ctime.Store(now);
  stored->atime.Store(now);
  const crd::CacheKeyURG key = fsvc.function ? KeyURG(*fsvc.function) : crd::CacheKeyURG{};
  pool_.SetSvcValue(key, fsvc.address, stored, fsvc.cpu_limit, requests_per_pod, svcs_retain);
}

// Renews the use of an indexed record without copying it. An address known only to the pool gives
// an error.
Error FunctionServiceCache::TouchByAddress(const std::string& address) {
  Result<MetaPtr> meta = by_address_->Get(address);
  if (!meta.ok()) return meta.error();
  Result<FuncSvcPtr> got = by_function_->Get(KeyUR(**meta));
  if (!got.ok()) return got.error();
  (*got)->atime.Store(clock_->Now());
  return Error();
}

// Walks a copy of the UID index, so entries may come and go meanwhile. The test is strict: with an
// age of 120 s, a record used exactly 120 s ago is left out. The returned pointers are the stored
// records themselves, so a later stamp shows through them.
std::vector<FuncSvcPtr> FunctionServiceCache::ListOld(Duration age) {
  std::vector<FuncSvcPtr> result;
  const WallTime now = clock_->Now();
  for (const auto& [uid, meta] : by_function_uid_->Copy()) {
    Result<FuncSvcPtr> got = by_function_->Get(KeyUR(*meta));
    if (!got.ok()) {
      // Removed between the copy and the get: left out, the rest still listed.
      logger_.Error("error while getting service", log::Error(got.error()));
      continue;
    }
    if (now - (*got)->atime.Load() > age) result.push_back(*got);
  }
  return result;
}

// Applies the same strict age test to the records the pool lists as available.
std::vector<FuncSvcPtr> FunctionServiceCache::ListOldForPool(Duration age) {
  std::vector<FuncSvcPtr> result;
  const WallTime now = clock_->Now();
  for (FuncSvcPtr& svc : pool_.ListAvailableValue()) {
    if (now - svc->atime.Load() > age) result.push_back(std::move(svc));
  }
  return result;
}

// The running time comes from the times in `fsvc` and is observed whether or not a record was
// found, so a service should be deleted once, and through its live record, as an older copy would
// report a shorter time.
void FunctionServiceCache::DeleteEntry(const FuncSvc& fsvc) {
  if (fsvc.function == nullptr) return;
  const v1::ObjectMeta& meta = *fsvc.function;
  Forget(*by_function_, KeyUR(meta));
  // Index entries that lead to another version (or another function) belong to that record and stay.
  Result<MetaPtr> at = by_address_->Get(fsvc.address);
  if (at.ok() && SameVersion(**at, meta)) Forget(*by_address_, fsvc.address);
  Result<MetaPtr> by_uid = by_function_uid_->Get(meta.uid);
  if (by_uid.ok() && SameVersion(**by_uid, meta)) Forget(*by_function_uid_, meta.uid);
  const metrics::Metrics& m = metrics_ ? *metrics_ : metrics::Shared();
  m.func_running_summary.WithLabelValues(meta.name, meta.namespace_)
      .Observe(std::chrono::duration<double>(fsvc.atime.Load() - fsvc.ctime.Load()).count());
}

// A failure is only logged, so the caller cannot tell whether the pool still holds the service.
void FunctionServiceCache::DeleteFunctionSvc(const FuncSvc& fsvc) {
  if (fsvc.function == nullptr) return;
  Error err = pool_.DeleteValue(KeyURG(*fsvc.function), fsvc.address);
  if (err) {
    logger_.Error("error deleting function service", log::String("function", fsvc.function->name),
                  log::String("address", fsvc.address), log::Error(err));
  }
}

// Checks the age again because the service may have been used since it was listed. That works only
// if `fsvc` is the stored record, as ListOld returns it, and not a stamped copy. With a minimum of
// 60 s, an idle time of 59 s refuses and exactly 60 s deletes.
bool FunctionServiceCache::DeleteOld(const FuncSvc& fsvc, Duration min_age) {
  if (clock_->Now() - fsvc.atime.Load() < min_age) return false;
  DeleteEntry(fsvc);
  return true;
}

// True only if the age test passes and the pool then reports the entry deleted; a record without a
// function gives false.
bool FunctionServiceCache::DeleteOldPoolCache(const FuncSvc& fsvc, Duration min_age) {
  if (fsvc.function == nullptr || clock_->Now() - fsvc.atime.Load() < min_age) return false;
  // A call may have taken the pod since it was listed as idle: then it stays.
  return pool_.DeleteIdleValue(KeyURG(*fsvc.function), fsvc.address);
}

// Writes the pool's groups only; Log covers the indexed records. The path is logged last, so it
// appears only for a dump that was written without an error.
Error FunctionServiceCache::DumpDebugInfo(const Context&) {
  logger_.Info("dumping function service");
  Result<util::DumpFile> file = util::CreateDumpFile(logger_, *clock_);
  if (!file.ok()) {
    logger_.Error("error while creating file/dir", log::Error(file.error()));
    return file.error();
  }
  Error err = pool_.LogFnSvcGroup(*file->out);
  if (err) {
    logger_.Error("error while logging function service group", log::Error(err));
    return err;
  }
  logger_.Info("dumped function service", log::String("path", file->path));
  return Error();
}

void FunctionServiceCache::Log() {
  logger_.Info("--- FunctionService Cache Contents");
  logger_.Info("dumping function service cache");
  auto copy = by_function_->Copy();
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& [key, record] : copy) {
    // Such a record adds no line but still counts in item_count. Two records of three objects each
    // give a count of 2 and six lines.
    if (record->kubernetes_objects == nullptr) continue;
    for (const ObjectReference& ref : *record->kubernetes_objects) {
      lines.push_back(fmt::format("{}\t{}\t{}", key.String(), ref.kind, ref.name));
    }
  }
  logger_.Info("function service cache", log::Int("item_count", static_cast<int64_t>(copy.size())),
               log::Any("cache", lines));
  logger_.Info("--- FunctionService Cache Contents End");
}

// Parts the service lacks are left out rather than sent empty, and a null service gives no
// attributes.
std::vector<otel::KeyValue> GetAttributesForFuncSvc(const FuncSvc* fsvc) {
  std::vector<otel::KeyValue> attrs;
  if (fsvc == nullptr) return attrs;
  if (fsvc->function) {
    attrs.push_back({"function-name", fsvc->function->name});
    attrs.push_back({"function-namespace", fsvc->function->namespace_});
  }
  if (fsvc->environment) {
    attrs.push_back({"environment-name", fsvc->environment->metadata.name});
    attrs.push_back({"environment-namespace", fsvc->environment->metadata.namespace_});
  }
  if (!fsvc->address.empty()) attrs.push_back({"address", fsvc->address});
  return attrs;
}

}  // namespace quarvel::executor::fscache
