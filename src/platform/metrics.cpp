/*
 * Collects counters, gauges and histograms and renders them as one text page. Each Family adds
 * itself to a shared registry on construction; an update turns its label values into a rendered
 * key and changes that key's entry under the family's own lock. Render holds the registry lock
 * while it visits the families, each taking its own lock, and then calls the gauge functions, so
 * locks go registry first, family second.
 */
#include "platform/metrics.h"

#include <fmt/core.h>

#include <cmath>

#include "platform/no_destructor.h"

namespace platform::metrics {

namespace {

// The mutex guards families, funcs and next_id. Families are held by bare address and are not
// removed here, so a family must outlive the last Render.
struct Registry {
  std::mutex mu;
  std::vector<const Family*> families;
  struct Func {
    int id;
    std::string name, help;
    std::function<double()> fn;
  };
  std::vector<Func> funcs;
  int next_id = 1;
};

Registry& registry() {
  static NoDestructor<Registry> r;  // outlives every static family
  return *r;
}

// Whole values below 1e15 in magnitude go through int64_t, so 3.0 prints as 3 while 2.5 stays 2.5.
// NaN and the infinities are caught first because they cannot be converted to an integer.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", int64_t(v));
  return fmt::format("{}", v);
}

std::string escape(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

Family::Family(std::string name, std::string help, std::string type, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), type_(std::move(type)), labels_(std::move(labels)) {
  std::lock_guard lk(registry().mu);
  registry().families.push_back(this);
}

// Pairs values with labels_ by position: labels method and code with GET and 200 give
// method="GET",code="200". Surplus values are dropped, and missing ones leave their labels out.
std::string Family::key(std::initializer_list<std::string_view> values) const {
  std::string k;
  size_t i = 0;
  for (auto v : values) {
    if (i >= labels_.size()) break;
    if (!k.empty()) k += ',';
    k += labels_[i++] + "=\"" + escape(v) + "\"";
  }
  return k;
}

void Family::Render(std::string& out) const {
  out += "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " " + type_ + "\n";
  std::lock_guard lk(mu_);
  // An unlabelled family shows 0 before its first update; a labelled one has no label set to show
  // yet.
  if (values_.empty() && labels_.empty()) out += name_ + " 0\n";
  for (const auto& [k, v] : values_) out += name_ + (k.empty() ? "" : "{" + k + "}") + " " + number(v) + "\n";
}

Counter::Counter(std::string name, std::string help, std::vector<std::string> labels)
    : Family(std::move(name), std::move(help), "counter", std::move(labels)) {}

void Counter::Add(std::initializer_list<std::string_view> label_values, double n) {
  std::string k = key(label_values);
  std::lock_guard lk(mu_);
  values_[k] += n;
}

Gauge::Gauge(std::string name, std::string help, std::vector<std::string> labels)
    : Family(std::move(name), std::move(help), "gauge", std::move(labels)) {}

void Gauge::Set(std::initializer_list<std::string_view> label_values, double v) {
  std::string k = key(label_values);
  std::lock_guard lk(mu_);
  values_[k] = v;
}

void Gauge::Add(std::initializer_list<std::string_view> label_values, double n) {
  std::string k = key(label_values);
  std::lock_guard lk(mu_);
  values_[k] += n;
}

Histogram::Histogram(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds)
    : Family(std::move(name), std::move(help), "histogram", std::move(labels)), bounds_(std::move(bounds)) {}

void Histogram::Observe(std::initializer_list<std::string_view> label_values, double v) {
  std::string k = key(label_values);
  std::lock_guard lk(mu_);
  Series& s = series_[k];
  if (s.counts.empty()) s.counts.assign(bounds_.size(), 0);
  // Buckets are cumulative: with bounds 0.1, 1 and 5, an observation of 0.5 raises the counts for
  // 1 and 5, while one of 7 raises none of them and shows only in count, which Render prints as
  // +Inf.
  for (size_t i = 0; i < bounds_.size(); ++i)
    if (v <= bounds_[i]) ++s.counts[i];
  s.sum += v;
  ++s.count;
}

void Histogram::Render(std::string& out) const {
  out += "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " histogram\n";
  std::lock_guard lk(mu_);
  for (const auto& [k, s] : series_) {
    std::string pre = k.empty() ? "" : k + ",";
    for (size_t i = 0; i < bounds_.size(); ++i)
      out += name_ + "_bucket{" + pre + "le=\"" + number(bounds_[i]) + "\"} " + number(double(s.counts[i])) + "\n";
    out += name_ + "_bucket{" + pre + "le=\"+Inf\"} " + number(double(s.count)) + "\n";
    std::string lbl = k.empty() ? "" : "{" + k + "}";
    out += name_ + "_sum" + lbl + " " + number(s.sum) + "\n";
    out += name_ + "_count" + lbl + " " + number(double(s.count)) + "\n";
  }
}

int AddGaugeFunc(std::string name, std::string help, std::function<double()> fn) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  int id = r.next_id++;
  r.funcs.push_back({id, std::move(name), std::move(help), std::move(fn)});
  return id;
}

void Unregister(int id) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  std::erase_if(r.funcs, [id](const Registry::Func& f) { return f.id == id; });
}

std::string Render() {
  auto& r = registry();
  std::string out;
  std::lock_guard lk(r.mu);
  for (const Family* f : r.families) f->Render(out);
  // These functions run under the registry lock, so one that called AddGaugeFunc, Unregister or
  // Render would lock the same non-recursive mutex again.
  for (const auto& f : r.funcs) {
    double v = 0;
    try {
      v = f.fn();
    } catch (...) {
      // A gauge that throws shows as NaN, and the rest of the page still goes out.
      v = std::nan("");
    }
    out += "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + " gauge\n" + f.name + " " + number(v) + "\n";
  }
  return out;
}

http::Handler Handler() {
  return [](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return http::WriteError(w, 405, "405 method not allowed");
    }
    // The body is built before the headers so that HEAD can report the length a GET would have.
    std::string body = Render();
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    if (r.method == "GET") (void)w.Write(body);
  };
}

}  // namespace platform::metrics
