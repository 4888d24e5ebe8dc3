/*
 * Brings the ReplicaSets of a Kubernetes Deployment in line with its spec, one step per sync.
 * Informer events on Deployments, ReplicaSets and deleted pods are turned into Deployment keys,
 * and Sync handles one key at a time. It fills a Round with the Deployment, its current ReplicaSet
 * and the old ones, then either resizes what is active, when paused or when the count changed, or
 * moves the rollout forward. Writes to the server are copied back into the Round, so later steps
 * of the same sync calculate with fresh objects. Status is written after the scaling steps, and
 * old ReplicaSets are pruned last because CleanUp reads the status just written.
 */
#include "tools/kubesim/controllers/deployment.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lib/core/timefmt.h"
#include "lib/kube/meta/object_meta.h"

namespace quarvel::tools::kubesim::controllers {

namespace {

// No vowels (no words in names) and no look-alikes (0/o, 1/l, 3/e).
constexpr std::string_view kSafeAlphabet = "bcdfghjklmnpqrstvwxz2456789";

// The slash inside the annotation name is written ~1, as JSON pointers require. A missing, partly
// numeric or overflowing value gives 0, which ranks below every revision this controller assigns,
// since those start at 1.
int64_t Revision(const json& rs) {
  const std::string text = StringAt(rs, "/metadata/annotations/deployment.kubernetes.io~1revision");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

int64_t SpecReplicas(const json& rs) { return IntAt(rs, "/spec/replicas"_json_pointer, 0); }

// Both annotations record what a ReplicaSet was last sized for: the Deployment's replica count,
// and that count plus the surge. Sync compares the first with the spec to notice a changed count;
// ProportionalSizes takes the second as the base of its ratio.
constexpr std::string_view kDesiredReplicasAnnotation = "deployment.kubernetes.io/desired-replicas";
constexpr std::string_view kMaxReplicasAnnotation = "deployment.kubernetes.io/max-replicas";
// progressDeadlineSeconds that means "no deadline".
constexpr int64_t kNoDeadline = 2147483647;

std::optional<int64_t> IntAnnotation(const json& obj, std::string_view name) {
  // Only the first slash is escaped, so the name must contain exactly one; with none, replace
  // would throw std::out_of_range.
  const json::json_pointer p("/metadata/annotations/" + std::string(name).replace(name.find('/'), 1, "~1"));
  if (!obj.contains(p) || !obj.at(p).is_string()) return std::nullopt;
  const std::string text = obj.at(p).get<std::string>();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text with trailing characters counts as no annotation, so callers see either a whole number or
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Sets the replica annotations; whether they changed.
bool SetReplicaAnnotations(json& rs, int64_t desired, int64_t max) {
  // Indexing creates a missing annotations entry as null. That is why the check below asks for an
  // object first: calling value() on null would throw, whereas assigning by key turns null into an
  // object.
  json& a = rs["metadata"]["annotations"];
  const std::string d = std::to_string(desired), m = std::to_string(max);
  const std::string dk(kDesiredReplicasAnnotation), mk(kMaxReplicasAnnotation);
  const bool changed = !a.is_object() || a.value(dk, "") != d || a.value(mk, "") != m;
  a[dk] = d;
  a[mk] = m;
  return changed;
}

int64_t StatusInt(const json& obj, const char* field) {
  return IntAt(obj, json::json_pointer(std::string("/status/") + field), 0);
}

// The template as the Deployment has it: without the label that the ReplicaSet adds.
json WithoutHash(json tmpl) {
  if (tmpl.is_object() && tmpl.contains("metadata") && tmpl["metadata"].contains("labels") &&
      tmpl["metadata"]["labels"].is_object()) {
    tmpl["metadata"]["labels"].erase(std::string(kPodTemplateHashLabel));
    // An emptied labels object is dropped too, so a template that had no labels still compares
    // equal to its ReplicaSet's copy, whose only label was the hash.
    if (tmpl["metadata"]["labels"].empty()) tmpl["metadata"].erase("labels");
  }
  return tmpl;
}

}  // namespace

// The name suffix for a ReplicaSet: a 32-bit hash whose decimal digits are each mapped to a letter
// or digit of the alphabet. The hash label is left out first, so a Deployment's template and its
// ReplicaSet's copy give the same result. Changing anything here gives new names to templates that
// already have a ReplicaSet.
std::string ComputeTemplateHash(const json& pod_template, int64_t collision_count) {
  // FNV-1a over the canonical JSON (keys sorted), so equal templates hash alike whatever their key order.
  uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) {
      // The exclusive-or comes before the multiplication, which is what makes this the 1a variant;
      // the product wraps modulo 2^32 by design of the unsigned type.
      h ^= c;
      h *= 16777619u;
    }
  };
  mix(WithoutHash(pod_template).dump());
  // A count of zero adds nothing, so the first attempt depends on the template alone; each later
  // count changes the input and with it the name.
  if (collision_count > 0) mix(std::to_string(collision_count));
  std::string out;
  // The character code, not the digit's value, picks the letter: '0' is 48, and 48 % 27 = 21 gives
  // '4', while '6' is 54 and gives 'b'. Ten consecutive codes modulo 27 never meet, so different
  // hashes keep different texts.
  for (char c : std::to_string(h)) out += kSafeAlphabet[size_t(c) % kSafeAlphabet.size()];
  return out;
}

// Integers are returned unchanged, and strings must be a non-negative number followed by '%'. With
// 10 replicas, "25%" gives (250 + 99) / 100 = 3 rounded up and 250 / 100 = 2 rounded down. The
// string "25" is an error.
Result<int64_t> ResolveIntOrPercent(const json& value, int64_t replicas, bool round_up) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    int64_t pct = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pct);
    // Exactly one character may follow the digits; testing that first also keeps *p from being
    // read at the end of the string.
    if (ec == std::errc() && p + 1 == s.data() + s.size() && *p == '%' && pct >= 0) {
      return round_up ? (pct * replicas + 99) / 100 : pct * replicas / 100;
    }
  }
  return Errorf("invalid value {}: must be an integer or a percentage", value.dump());
}

// Spreads a new total over the active ReplicaSets in proportion to their sizes, so a resize in
// mid-rollout keeps the mix of old and new. With sizes 6 and 4 last sized for 10, 12 replicas and
// a surge of 3 allow 15: 6 * 15 / 10 = 9 and 4 * 15 / 10 = 6. The result is indexed like the
// input, not in sorted order.
std::vector<int64_t> ProportionalSizes(const std::vector<ActiveReplicaSet>& sets, int64_t replicas,
                                       int64_t max_surge, int64_t status_replicas) {
  std::vector<int64_t> sizes;
  if (sets.empty()) return sizes;
  int64_t total = 0;
  for (const ActiveReplicaSet& s : sets) total += s.replicas;
  // Zero replicas means zero pods, so the surge is not added in that case.
  const int64_t allowed = replicas > 0 ? replicas + max_surge : 0;
  const int64_t to_add = allowed - total;
  // Larger first; on a tie the newer first when growing, the older first when shrinking.
  std::vector<size_t> order(sets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (sets[a].replicas != sets[b].replicas) return sets[a].replicas > sets[b].replicas;
    // The creation times are compared as the text they were read as; RFC 3339 timestamps of one
    // format and zone sort by time that way.
    return to_add > 0 ? sets[a].created > sets[b].created : sets[a].created < sets[b].created;
  });
  sizes.resize(sets.size());
  int64_t added = 0;
  for (size_t i : order) {
    const int64_t spec = sets[i].replicas;
    int64_t share = 0;
    if (to_add != 0 && spec != 0 && to_add != added) {
      // Its size as it would be at the new count, from the count it was last sized for.
      int64_t fraction = -spec;
      if (replicas > 0) {
        // Without the annotation, the pod count from the Deployment's status stands in as the
        // base. If that is zero as well there is no ratio, the share is 0, and the whole
        // difference falls to the largest set below.
        const int64_t base = sets[i].max_replicas.value_or(status_replicas);
        fraction = base > 0 ? int64_t(std::llround(double(spec * allowed) / double(base))) - spec : 0;
      }
      const int64_t left = to_add - added;
      // The share is capped by what is still to be handed out, because rounding can overshoot. Two
      // sets of 5 sized for 10 and growing to 13 each round 6.5 up to 7; the first gets 2, the
      // second only the remaining 1.
      share = to_add > 0 ? std::min(fraction, left) : std::max(fraction, left);
    }
    sizes[i] = spec + share;
    added += share;
  }
  // What rounding left over goes to the largest.
  sizes[order[0]] = std::max<int64_t>(0, sizes[order[0]] + to_add - added);
  return sizes;
}

// Surge is rounded up and unavailability down, so percentages favour keeping pods: 3 replicas with
// both at the default 25% give a surge of 1 and an unavailability of 0. Errors are prefixed with
// the field that caused them.
Result<RollingBounds> ResolveRollingBounds(const json& strategy, int64_t replicas) {
  const json rolling =
      strategy.is_object() ? strategy.value("rollingUpdate", json::object()) : json::object();
  auto surge = ResolveIntOrPercent(rolling.value("maxSurge", json("25%")), replicas, true);
  if (!surge.ok()) return Errorf("maxSurge: {}", surge.error());
  auto unavailable = ResolveIntOrPercent(rolling.value("maxUnavailable", json("25%")), replicas, false);
  if (!unavailable.ok()) return Errorf("maxUnavailable: {}", unavailable.error());
  RollingBounds b{*surge, std::min(*unavailable, replicas)};
  // Neither a pod more nor a pod less would never move.
  if (b.max_surge == 0 && b.max_unavailable == 0) b.max_unavailable = 1;
  return b;
}

// What one sync of a Deployment works with.
struct DeploymentController::Round {
  json d;
  std::string ns;
  int64_t replicas = 0;
  json new_rs;  // null until there is one
  std::vector<json> old_rss;
  bool created_new = false;
  int64_t max_surge = 0;
  int64_t max_unavailable = 0;

  std::vector<const json*> All() const {
    std::vector<const json*> all;
    if (!new_rs.is_null()) all.push_back(&new_rs);
    for (const json& rs : old_rss) all.push_back(&rs);
    return all;
  }
  int64_t SumSpec() const {
    int64_t n = 0;
    for (const json* rs : All()) n += SpecReplicas(*rs);
    return n;
  }
  // Available pods as far as a scale-down can rely on them: a ReplicaSet just scaled down may still
  // report pods that are on their way out.
  int64_t SumAvailable() const {
    int64_t n = 0;
    // The cap applies to each ReplicaSet by itself: one cut from 5 to 2 that still reports 5
    // available counts as 2, so pods already on their way out are not spent a second time.
    for (const json* rs : All()) n += std::min(StatusInt(*rs, "availableReplicas"), SpecReplicas(*rs));
    return n;
  }
  int64_t SumStatus(const char* field) const {
    int64_t n = 0;
    for (const json* rs : All()) n += StatusInt(*rs, field);
    return n;
  }
};

// The base class runs on RealClock(), while clock_ supplies condition timestamps and measures the
// progress deadline, so the two may tell different times.
DeploymentController::DeploymentController(kube::SharedInformerFactory& factory, kube::RestClientPtr client,
                                           Context ctx, ClockPtr clock, LogFunc log)
    : KeyedController("deployment-controller", std::move(client), std::move(ctx), std::move(log),
                      RealClock()),
      clock_(std::move(clock)),
      deployments_(factory.InformerFor(kube::resources::kDeployments)),
      replicasets_(factory.InformerFor(kube::resources::kReplicaSets)),
      pods_(factory.InformerFor(kube::resources::kPods)) {}

// Workers are stopped here because the members Sync uses are destroyed right after this body; a
// base class destructor would run too late.
DeploymentController::~DeploymentController() { StopWorkers(); }

Result<std::unique_ptr<DeploymentController>> DeploymentController::Make(kube::SharedInformerFactory& factory,
                                                                         kube::RestClientPtr client,
                                                                         Context ctx, ClockPtr clock,
                                                                         LogFunc log) {
  std::unique_ptr<DeploymentController> c(
      new DeploymentController(factory, std::move(client), std::move(ctx), std::move(clock), std::move(log)));
  // The handlers capture the raw pointer. Returning the unique_ptr moves only the ownership, not
  // the object, so the pointer stays valid for the controller's lifetime.
  DeploymentController* self = c.get();
  Error err = self->deployments_->AddEventHandler(
      {.add_func = [self](const kube::ObjectPtr& d, bool) { self->EnqueueObject(d->raw); },
       .update_func = [self](const kube::ObjectPtr&,
                             const kube::ObjectPtr& d) { self->EnqueueObject(d->raw); },
       .delete_func =
           [self](const kube::DeleteEvent& e) { self->EnqueueObject(kube::DeletedObject(e)->raw); }});
  if (err) return err;
  err = self->replicasets_->AddEventHandler(
      {.add_func = [self](const kube::ObjectPtr& rs, bool) { self->EnqueueOwnerOf(rs->raw); },
       .update_func =
           [self](const kube::ObjectPtr& old_rs, const kube::ObjectPtr& rs) {
             // A ReplicaSet that changed hands, or lost its labels' match, concerns its old owner too.
             auto before = kube::meta::GetControllerOf(old_rs->raw);
             auto after = kube::meta::GetControllerOf(rs->raw);
             if (before && (!after || before->uid != after->uid)) self->EnqueueOwnerOf(old_rs->raw);
             self->EnqueueOwnerOf(rs->raw);
           },
       .delete_func =
           [self](const kube::DeleteEvent& e) { self->EnqueueOwnerOf(kube::DeletedObject(e)->raw); }});
  if (err) return err;
  // A Recreate rollout waits for the old pods to be gone.
  err = self->pods_->AddEventHandler({.delete_func = [self](const kube::DeleteEvent& e) {
    const json& pod = kube::DeletedObject(e)->raw;
    auto ref = kube::meta::GetControllerOf(pod);
    if (!ref || ref->kind != "ReplicaSet") return;
    // A pod names only its ReplicaSet, so the Deployment is found through the cached ReplicaSet.
    // If that is no longer cached, the event is dropped.
    auto rs = self->replicasets_->Lister().ByNamespace(kube::meta::GetNamespace(pod)).Get(ref->name);
    if (rs.ok()) self->EnqueueOwnerOf((*rs)->raw);
  }});
  if (err) return err;
  return c;
}

void DeploymentController::EnqueueOwnerOf(const json& rs) {
  auto ref = kube::meta::GetControllerOf(rs);
  // Keys have the form namespace/name, which Sync splits again; the owner is taken from the
  // ReplicaSet's own namespace.
  if (ref && ref->kind == "Deployment") Enqueue(kube::meta::GetNamespace(rs) + "/" + ref->name);
  // An orphan: the Deployments that may adopt it.
  if (!ref && !kube::meta::IsBeingDeleted(rs)) {
    for (const std::string& key : MatchingOwners(deployments_, rs)) Enqueue(key);
  }
}

// One pass over a Deployment, computed from the cached objects rather than from the event that
// queued it, so repeated or merged events do no harm to the result. Several branches stop after
// one change and count on the resulting ReplicaSet or pod event to start the next pass.
Error DeploymentController::Sync(const std::string& key) {
  auto [ns, name] = kube::SplitMetaNamespaceKey(key);
  auto cached = deployments_->Lister().ByNamespace(ns).Get(name);
  // A key whose Deployment is gone counts as done; other lookup errors are returned.
  if (!cached.ok()) return kube::IsNotFound(cached.error()) ? Error() : cached.error();
  Round r;
  r.d = (*cached)->raw;
  r.ns = ns;
  // Being deleted: the garbage collector takes the ReplicaSets; nothing to roll.
  if (kube::meta::IsBeingDeleted(r.d)) return {};
  auto selector = SelectorFromLabelSelector(r.d.value("/spec/selector"_json_pointer, json()));
  if (!selector.ok()) {
    // An invalid spec is logged but not returned as an error: trying again cannot mend it, and an
    // edit of the Deployment queues the key anew.
    Log(fmt::format("kubesim deployment-controller: {}: invalid selector: {}", key, selector.error()));
    return {};
  }
  // A missing count means 1, and a negative one is treated as 0.
  r.replicas = std::max<int64_t>(0, IntAt(r.d, "/spec/replicas"_json_pointer, 1));
  const json strategy = r.d.value("/spec/strategy"_json_pointer, json::object());
  const bool recreate = strategy.value("type", "RollingUpdate") == "Recreate";
  if (!recreate) {
    auto bounds = ResolveRollingBounds(strategy, r.replicas);
    if (!bounds.ok()) {
      Log(fmt::format("kubesim deployment-controller: {}: {}", key, bounds.error()));
      return {};
    }
    r.max_surge = bounds->max_surge;
    r.max_unavailable = bounds->max_unavailable;
  }

  const json tmpl = r.d.value("/spec/template"_json_pointer, json::object());
  auto claimed = Claim(r.d, kube::resources::kDeployments, "apps/v1", "Deployment", *selector,
                       kube::resources::kReplicaSets,
                       replicasets_->Lister().ByNamespace(ns).List(kube::labels::Selector()));
  if (!claimed.ok()) return claimed.error();
  std::vector<json> owned = std::move(claimed).value();
  // Oldest first, with the name as tie-breaker to make the order repeatable. If several
  // ReplicaSets match the template, the oldest becomes the current one and the rest count as old.
  // ScaleActive finds the newest old one at the back, and Rollout shrinks from the front.
  std::sort(owned.begin(), owned.end(), [](const json& a, const json& b) {
    const std::string ca = StringAt(a, "/metadata/creationTimestamp"),
                      cb = StringAt(b, "/metadata/creationTimestamp");
    return ca != cb ? ca < cb : kube::meta::GetName(a) < kube::meta::GetName(b);
  });
  for (json& rs : owned) {
    if (r.new_rs.is_null() &&
        WithoutHash(rs.value("/spec/template"_json_pointer, json::object())) == WithoutHash(tmpl)) {
      r.new_rs = std::move(rs);
    } else {
      r.old_rss.push_back(std::move(rs));
    }
  }

  const bool paused = r.d.value("/spec/paused"_json_pointer, false);
  bool scaling = false;
  // An active ReplicaSet stamped for another count shows that spec.replicas was edited. With a
  // stamp of 5 and a spec of 8 this sync only resizes; Scale then stamps 8, so a later sync gets
  // past this point. ReplicaSets without the annotation do not trigger it.
  for (const json* rs : r.All()) {
    auto desired = IntAnnotation(*rs, kDesiredReplicasAnnotation);
    if (SpecReplicas(*rs) > 0 && desired && *desired != r.replicas) scaling = true;
  }
  if (paused || scaling) {
    if (Error e = ScaleActive(r)) return e;
    if (Error e = WriteStatus(r, paused ? Mode::kPaused : Mode::kScaling)) return e;
    return paused ? CleanUp(r, true) : Error();
  }

  // The current ReplicaSet must rank above all old ones. After a return to an earlier template,
  // say revision 1 while the others hold 2 and 3, the reused ReplicaSet is raised to 4.
  int64_t max_old_revision = 0;
  for (const json& rs : r.old_rss) max_old_revision = std::max(max_old_revision, Revision(rs));
  const int64_t revision = max_old_revision + 1;

  if (r.new_rs.is_null()) {
    // Recreate scales the new ReplicaSet up only once the old pods are gone; it starts at zero.
    int64_t start = 0;
    if (!recreate) {
      // With 10 replicas, a surge of 3 and 10 old pods the new ReplicaSet starts at 3. If the old
      // ones already fill the limit it starts at 0 and grows through Rollout.
      const int64_t room = r.replicas + r.max_surge - r.SumSpec();
      start = std::clamp<int64_t>(room, 0, r.replicas);
    }
    const int64_t collisions = IntAt(r.d, "/status/collisionCount"_json_pointer, 0);
    const std::string hash = ComputeTemplateHash(tmpl, collisions);
    json rs_tmpl = tmpl;
    // The hash goes into both the pod labels and the selector; without it in the selector,
    // ReplicaSets of one Deployment would select each other's pods.
    rs_tmpl["metadata"]["labels"][std::string(kPodTemplateHashLabel)] = hash;
    json rs_selector = r.d["spec"]["selector"];
    rs_selector["matchLabels"][std::string(kPodTemplateHashLabel)] = hash;
    json rs = {{"apiVersion", "apps/v1"},
               {"kind", "ReplicaSet"},
               {"metadata",
                {{"name", kube::meta::GetName(r.d) + "-" + hash},
                 {"namespace", ns},
                 {"labels", rs_tmpl["metadata"]["labels"]},
                 {"annotations", {{std::string(kRevisionAnnotation), std::to_string(revision)}}}}},
               {"spec", {{"replicas", start}, {"selector", rs_selector}, {"template", rs_tmpl}}}};
    if (r.d["spec"].contains("minReadySeconds"))
      rs["spec"]["minReadySeconds"] = r.d["spec"]["minReadySeconds"];
    SetReplicaAnnotations(rs, r.replicas, r.replicas + r.max_surge);
    kube::meta::SetOwnerReferences(rs, {kube::meta::MakeControllerRef(r.d, "apps/v1", "Deployment")});
    auto created = Call(client_->Create(ctx_, kube::resources::kReplicaSets, ns, rs));
    if (!created.ok()) {
      if (!kube::IsAlreadyExists(created.error())) return Errorf("creating replica set: {}", created.error());
      auto existing = Call(client_->Get(ctx_, kube::resources::kReplicaSets, ns, rs["metadata"]["name"]));
      if (!existing.ok()) return Errorf("reading replica set: {}", existing.error());
      // The name alone proves nothing, as it holds only a 32-bit hash: both the owner and the
      // template must match before the existing object is taken as this Deployment's own.
      if (kube::meta::IsControlledBy(*existing, r.d) &&
          WithoutHash(existing->value("/spec/template"_json_pointer, json::object())) == WithoutHash(tmpl)) {
        return {};  // ours, made by a sync the cache has not caught up with: the informer brings it
      }
      // Another template holds the name: the next hash is taken with one more collision.
      json next = r.d;
      // The raised count is stored in the status so that later syncs compute another name. The
      // error returned afterwards keeps this sync from counting as done.
      next["status"]["collisionCount"] = collisions + 1;
      auto w = Call(client_->UpdateStatus(ctx_, kube::resources::kDeployments, ns, next));
      if (!w.ok()) return Errorf("counting a hash collision: {}", w.error());
      return Errorf("replica set {} exists with another template", rs["metadata"]["name"].get<std::string>());
    }
    r.new_rs = std::move(created).value();
    r.created_new = true;
  } else if (Revision(r.new_rs) < revision || IntAt(r.new_rs, "/spec/minReadySeconds"_json_pointer, 0) !=
                                                  IntAt(r.d, "/spec/minReadySeconds"_json_pointer, 0)) {
    json next = r.new_rs;
    // The maximum matters when only minReadySeconds differs: a ReplicaSet already at revision 7
    // must not drop to 5 because the highest old one left is 4.
    next["metadata"]["annotations"][std::string(kRevisionAnnotation)] =
        std::to_string(std::max(revision, Revision(r.new_rs)));
    next["spec"]["minReadySeconds"] = IntAt(r.d, "/spec/minReadySeconds"_json_pointer, 0);
    auto w = Call(client_->Update(ctx_, kube::resources::kReplicaSets, ns, next));
    if (!w.ok()) return Errorf("updating revision: {}", w.error());
    r.new_rs = std::move(w).value();
  }
  const std::string rev_text = StringAt(r.new_rs, "/metadata/annotations/deployment.kubernetes.io~1revision");
  // The Deployment carries the revision of its current ReplicaSet. The server's reply replaces
  // r.d, so the later status write starts from the new resourceVersion instead of conflicting with
  // this update.
  if (StringAt(r.d, "/metadata/annotations/deployment.kubernetes.io~1revision") != rev_text) {
    json next = r.d;
    next["metadata"]["annotations"][std::string(kRevisionAnnotation)] = rev_text;
    auto w = Call(client_->Update(ctx_, kube::resources::kDeployments, ns, next));
    if (!w.ok()) return Errorf("updating revision: {}", w.error());
    r.d = std::move(w).value();
  }

  if (recreate) {
    bool old_active = false;
    for (const json& rs : r.old_rss) {
      if (SpecReplicas(rs) > 0) {
        if (Error e = Scale(r, rs, 0)) return e;
        old_active = true;
      }
    }
    // The sync ends here after asking for old pods to go; their deletion events queue the
    // Deployment again.
    if (old_active) return WriteStatus(r, Mode::kRollout);
    // Every pod of an old ReplicaSet, going ones included, must be gone first.
    for (const json& rs : r.old_rss) {
      const std::string rs_uid = kube::meta::GetUID(rs);
      for (const kube::ObjectPtr& pod : pods_->Lister().ByNamespace(ns).List(kube::labels::Selector())) {
        auto ref = kube::meta::GetControllerOf(pod->raw);
        if (ref && ref->uid == rs_uid) return WriteStatus(r, Mode::kRollout);
      }
    }
    if (SpecReplicas(r.new_rs) != r.replicas) {
      if (Error e = Scale(r, r.new_rs, r.replicas)) return e;
      return WriteStatus(r, Mode::kRollout);
    }
  } else if (Error e = Rollout(r)) {
    return e;
  }
  if (Error e = WriteStatus(r, Mode::kRollout)) return e;
  return CleanUp(r, false);
}

// Resizes without advancing the rollout, for paused Deployments and changed counts. Each active
// ReplicaSet that goes through Scale also gets the new annotations, which is what ends the scaling
// state seen by Sync.
Error DeploymentController::ScaleActive(Round& r) {
  std::vector<json*> active;
  if (!r.new_rs.is_null() && SpecReplicas(r.new_rs) > 0) active.push_back(&r.new_rs);
  for (json& rs : r.old_rss) {
    if (SpecReplicas(rs) > 0) active.push_back(&rs);
  }
  if (active.size() <= 1) {
    // One ReplicaSet takes the whole count: the active one, else the new one, else the newest old one.
    json* one = !active.empty()       ? active[0]
                : !r.new_rs.is_null() ? &r.new_rs
                : !r.old_rss.empty()  ? &r.old_rss.back()
                                      : nullptr;
    return one ? Scale(r, *one, r.replicas) : Error();
  }
  // Several active: a rollout in progress. Once the new ReplicaSet is complete the old ones just go.
  if (!r.new_rs.is_null() && SpecReplicas(r.new_rs) == r.replicas &&
      IntAnnotation(r.new_rs, kDesiredReplicasAnnotation) == r.replicas &&
      StatusInt(r.new_rs, "availableReplicas") == r.replicas) {
    for (json& rs : r.old_rss) {
      if (SpecReplicas(rs) > 0) {
        if (Error e = Scale(r, rs, 0)) return e;
      }
    }
    return {};
  }
  std::vector<ActiveReplicaSet> sets;
  for (const json* rs : active) {
    sets.push_back({SpecReplicas(*rs), IntAnnotation(*rs, kMaxReplicasAnnotation),
                    StringAt(*rs, "/metadata/creationTimestamp")});
  }
  const std::vector<int64_t> sizes =
      ProportionalSizes(sets, r.replicas, r.max_surge, IntAt(r.d, "/status/replicas"_json_pointer, 0));
  // Scale works on copies of the round's ReplicaSets: take the names first.
  std::vector<std::pair<json, int64_t>> plan;
  for (size_t i = 0; i < active.size(); ++i) plan.emplace_back(*active[i], sizes[i]);
  for (auto& [rs, size] : plan) {
    if (Error e = Scale(r, rs, size)) return e;
  }
  return {};
}

// Takes at most one kind of step per call: resize the new ReplicaSet, or remove unavailable old
// pods, or remove available old pods. Returning in between lets the next sync decide with newer
// status.
Error DeploymentController::Rollout(Round& r) {
  // The new ReplicaSet up, as far as the surge allows.
  const int64_t new_spec = SpecReplicas(r.new_rs);
  if (new_spec > r.replicas) return Scale(r, r.new_rs, r.replicas);
  if (new_spec < r.replicas) {
    // The limit covers the pods of all ReplicaSets. With 10 replicas, a surge of 3, 8 old and 3
    // new, room is 13 - 11 = 2 and the new one goes to 5.
    const int64_t room = r.replicas + r.max_surge - r.SumSpec();
    if (room > 0) return Scale(r, r.new_rs, new_spec + std::min(room, r.replicas - new_spec));
  }
  // Old ReplicaSets down, as far as availability allows.
  int64_t old_spec = 0;
  for (const json& rs : r.old_rss) old_spec += SpecReplicas(rs);
  if (old_spec == 0) return {};
  const int64_t min_available = r.replicas - r.max_unavailable;
  // New pods that are not yet available are subtracted so that they do not pass for replacements.
  // With 10 old, 3 new, none of those available, and a minimum of 8, the budget is 13 - 8 - 3 = 2;
  // once the 3 are available it is 5.
  const int64_t new_unavailable =
      SpecReplicas(r.new_rs) - std::min(StatusInt(r.new_rs, "availableReplicas"), SpecReplicas(r.new_rs));
  int64_t budget = r.SumSpec() - min_available - new_unavailable;
  if (budget <= 0) return {};
  bool scaled = false;
  // Replicas that are not available cost no availability: they go first, oldest ReplicaSet first.
  for (json& rs : r.old_rss) {
    if (budget <= 0) break;
    const int64_t spec = SpecReplicas(rs);
    const int64_t unhealthy = spec - std::min(StatusInt(rs, "availableReplicas"), spec);
    if (unhealthy <= 0) continue;
    // An old ReplicaSet of 10 with 4 available has 6 unhealthy; with a budget of 2 it goes to 8.
    const int64_t n = std::min(budget, unhealthy);
    if (Error e = Scale(r, rs, spec - n)) return e;
    budget -= n;
    scaled = true;
  }
  // Available pods are left alone in this pass, because the ones just removed were paid for from
  // the same budget.
  if (scaled) return {};
  // Here only availability counts: 10 old and 3 new pods, all available, with a minimum of 8 let 5
  // go. Old ReplicaSets are emptied in order of age until that is used up.
  int64_t can_go = r.SumAvailable() - min_available;
  for (json& rs : r.old_rss) {
    if (can_go <= 0) break;
    const int64_t spec = SpecReplicas(rs);
    if (spec == 0) continue;
    const int64_t n = std::min(spec, can_go);
    if (Error e = Scale(r, rs, spec - n)) return e;
    can_go -= n;
  }
  return {};
}

// Writes size and annotations in one update, and skips the request if both already match. The
// argument may be a copy, as in ScaleActive, or an element of the round itself.
Error DeploymentController::Scale(Round& r, const json& rs, int64_t replicas) {
  json next = rs;
  const bool annotated = SetReplicaAnnotations(next, r.replicas, r.replicas + r.max_surge);
  if (!annotated && SpecReplicas(rs) == replicas) return {};
  next["spec"]["replicas"] = replicas;
  auto w = Call(client_->Update(ctx_, kube::resources::kReplicaSets, r.ns, next));
  if (!w.ok()) return Errorf("scaling replica set {}: {}", kube::meta::GetName(rs), w.error());
  // The round goes on with what the server now holds.
  const std::string name = kube::meta::GetName(rs);
  if (!r.new_rs.is_null() && kube::meta::GetName(r.new_rs) == name) r.new_rs = *w;
  for (json& old : r.old_rss) {
    if (kube::meta::GetName(old) == name) old = *w;
  }
  return {};
}

// Builds the new status on top of the old one, so fields not set here, such as collisionCount,
// survive. Counts come from the ReplicaSets' statuses in the round, and the mode decides whether
// rollout progress is judged at all.
Error DeploymentController::WriteStatus(Round& r, Mode mode) {
  const json old_status = r.d.value("status", json::object());
  json status = old_status;
  const int64_t available = r.SumStatus("availableReplicas");
  status["observedGeneration"] = kube::meta::GetGeneration(r.d);
  status["replicas"] = r.SumStatus("replicas");
  status["updatedReplicas"] = r.new_rs.is_null() ? 0 : StatusInt(r.new_rs, "replicas");
  status["readyReplicas"] = r.SumStatus("readyReplicas");
  status["availableReplicas"] = available;
  status["unavailableReplicas"] = std::max<int64_t>(0, r.SumSpec() - available);
  const std::string now = FormatRFC3339(clock_->Now());
  // With 10 replicas and an unavailability of 2, 8 available pods suffice. Recreate leaves the
  // bound at 0 and so needs all of them.
  if (available >= r.replicas - r.max_unavailable) {
    SetCondition(status, "Available", "True", "MinimumReplicasAvailable",
                 "Deployment has minimum availability.", now, true);
  } else {
    SetCondition(status, "Available", "False", "MinimumReplicasUnavailable",
                 "Deployment does not have minimum availability.", now, true);
  }
  const int64_t deadline = IntAt(r.d, "/spec/progressDeadlineSeconds"_json_pointer, 600);
  const json* progressing = FindCondition(status, "Progressing");
  // Copied as text because the pointer leads into status, whose conditions the calls below change.
  const std::string progress_reason = progressing ? progressing->value("reason", "") : "";
  // Pausing and resuming show in Progressing, unless the rollout has already been reported stuck.
  if (deadline != kNoDeadline && progress_reason != "ProgressDeadlineExceeded") {
    if (mode == Mode::kPaused && progress_reason != "DeploymentPaused") {
      SetCondition(status, "Progressing", "Unknown", "DeploymentPaused", "Deployment is paused", now, true);
    } else if (mode != Mode::kPaused && progress_reason == "DeploymentPaused") {
      SetCondition(status, "Progressing", "Unknown", "DeploymentResumed", "Deployment is resumed", now, true);
    }
  }
  if (!r.new_rs.is_null() && mode == Mode::kRollout) {
    const std::string rs_name = kube::meta::GetName(r.new_rs);
    // Total equal to updated means no old pods are left, so a rollout with enough new pods is
    // still incomplete while old ones linger.
    const bool complete = status["updatedReplicas"] == r.replicas && available == r.replicas &&
                          status["replicas"] == r.replicas;
    // Progress is more updated, ready or available pods than the last written status had, or fewer
    // old ones. Going from 7 pods with 2 updated to 7 with 3 lowers the old count from 5 to 4.
    const bool progressed =
        status["updatedReplicas"].get<int64_t>() > IntAt(old_status, "/updatedReplicas"_json_pointer, 0) ||
        status["readyReplicas"].get<int64_t>() > IntAt(old_status, "/readyReplicas"_json_pointer, 0) ||
        available > IntAt(old_status, "/availableReplicas"_json_pointer, 0) ||
        status["replicas"].get<int64_t>() - status["updatedReplicas"].get<int64_t>() <
            IntAt(old_status, "/replicas"_json_pointer, 0) -
                IntAt(old_status, "/updatedReplicas"_json_pointer, 0);
    if (r.created_new) {
      SetCondition(status, "Progressing", "True", "NewReplicaSetCreated",
                   fmt::format("Created new replica set \"{}\"", rs_name), now, true);
    } else if (!FindCondition(status, "Progressing")) {
      SetCondition(status, "Progressing", "True", "FoundNewReplicaSet",
                   fmt::format("Found new replica set \"{}\"", rs_name), now, true);
    }
    if (complete) {
      SetCondition(status, "Progressing", "True", "NewReplicaSetAvailable",
                   fmt::format("ReplicaSet \"{}\" has successfully progressed.", rs_name), now, true);
    } else if (progressed && !r.created_new) {
      SetCondition(status, "Progressing", "True", "ReplicaSetUpdated",
                   fmt::format("ReplicaSet \"{}\" is progressing.", rs_name), now, true);
      // Every step of progress restarts the deadline, even when the condition reads the same.
      for (json& c : status["conditions"]) {
        if (c.value("type", "") == "Progressing") c["lastUpdateTime"] = now;
      }
    } else if (deadline != kNoDeadline) {
      const json* c = FindCondition(status, "Progressing");
      const std::string reason = c ? c->value("reason", "") : "";
      auto since = ParseRFC3339(c ? c->value("lastUpdateTime", "") : "");
      if (c && reason != "ProgressDeadlineExceeded" && since.ok()) {
        const WallTime due = *since + std::chrono::seconds(deadline);
        if (due < clock_->Now()) {
          SetCondition(status, "Progressing", "False", "ProgressDeadlineExceeded",
                       fmt::format("ReplicaSet \"{}\" has timed out progressing.", rs_name), now, true);
        } else {
          // Looked at again just past the deadline, in case nothing else happens by then. Filed before
          // the status is written, so whoever sees the status finds the timer set.
          EnqueueAfterOn(clock_, KeyOf(r.d), due - clock_->Now() + std::chrono::seconds(1));
        }
      }
    }
  }
  // An unchanged status sends no request, which also avoids update events that would only queue
  // this Deployment again.
  if (status == old_status) return {};
  json next = r.d;
  next["status"] = std::move(status);
  auto w = Call(client_->UpdateStatus(ctx_, kube::resources::kDeployments, r.ns, next));
  // A Deployment deleted in the meantime needs no status, so that case ends as success.
  if (!w.ok()) return kube::IsNotFound(w.error()) ? Error() : Errorf("updating status: {}", w.error());
  r.d = std::move(w).value();
  return {};
}

// Deletes the oldest idle ReplicaSets beyond the history limit. Only old ones are candidates, so
// the current ReplicaSet is kept whatever its size.
Error DeploymentController::CleanUp(Round& r, bool paused) {
  const json& st = r.d.value("status", json::object());
  // The fallback of -1 can never equal the replica count, so a status lacking one of these fields
  // counts as incomplete even at zero replicas.
  const bool complete = IntAt(st, "/updatedReplicas"_json_pointer, -1) == r.replicas &&
                        IntAt(st, "/availableReplicas"_json_pointer, -1) == r.replicas &&
                        IntAt(st, "/replicas"_json_pointer, -1) == r.replicas;
  // A paused Deployment has no rollout to wait for.
  if (!complete && !paused) return {};
  const int64_t limit = std::max<int64_t>(0, IntAt(r.d, "/spec/revisionHistoryLimit"_json_pointer, 10));
  std::vector<const json*> idle;
  for (const json& rs : r.old_rss) {
    // Zero pods in the status count only if the observed generation has caught up; otherwise they
    // may describe the time before the latest spec change.
    if (SpecReplicas(rs) == 0 && StatusInt(rs, "replicas") == 0 && !kube::meta::IsBeingDeleted(rs) &&
        StatusInt(rs, "observedGeneration") >= kube::meta::GetGeneration(rs)) {
      idle.push_back(&rs);
    }
  }
  if (int64_t(idle.size()) <= limit) return {};
  std::sort(idle.begin(), idle.end(),
            [](const json* a, const json* b) { return Revision(*a) < Revision(*b); });
  // With 12 idle ReplicaSets and a limit of 10, the two with the lowest revisions go. The early
  // return above keeps this unsigned subtraction from wrapping.
  const size_t extra = idle.size() - size_t(limit);
  for (size_t i = 0; i < extra; ++i) {
    kube::DeleteOptions opts;
    // The UID ties the deletion to the object examined here, so another ReplicaSet created since
    // under the same name is not removed.
    opts.precondition_uid = kube::meta::GetUID(*idle[i]);
    auto w =
        Call(client_->Delete(ctx_, kube::resources::kReplicaSets, r.ns, kube::meta::GetName(*idle[i]), opts));
    if (!w.ok() && !kube::IsNotFound(w.error())) return Errorf("pruning revision history: {}", w.error());
  }
  return {};
}

}  // namespace quarvel::tools::kubesim::controllers
