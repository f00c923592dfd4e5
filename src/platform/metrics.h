// Process-wide metrics in the Prometheus text exposition format: counters
// and gauges with labels, histograms of durations, and gauges read when the
// page is asked for. Families are made once (static) and live for ever.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace platform::metrics {

class Family {
 public:
  Family(std::string name, std::string help, std::string type, std::vector<std::string> labels);
  virtual ~Family() = default;
  virtual void Render(std::string& out) const;

 protected:
  std::string key(std::initializer_list<std::string_view> values) const;
  std::string name_, help_, type_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::string, double> values_;  // by rendered label set
};

class Counter : public Family {
 public:
  Counter(std::string name, std::string help, std::vector<std::string> labels = {});
  void Add(std::initializer_list<std::string_view> label_values, double n = 1);
};

class Gauge : public Family {
 public:
  Gauge(std::string name, std::string help, std::vector<std::string> labels = {});
  void Set(std::initializer_list<std::string_view> label_values, double v);
  void Add(std::initializer_list<std::string_view> label_values, double n);
};

// Durations in seconds.
class Histogram : public Family {
 public:
  Histogram(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds);
  void Observe(std::initializer_list<std::string_view> label_values, double v);
  void Render(std::string& out) const override;

 private:
  struct Series {
    std::vector<uint64_t> counts;
    double sum = 0;
    uint64_t count = 0;
  };
  std::vector<double> bounds_;
  std::map<std::string, Series> series_;
};

// A gauge whose value is read when the page is rendered; the function must
// not block for long. Returns an id for Unregister.
int AddGaugeFunc(std::string name, std::string help, std::function<double()> fn);
void Unregister(int id);

// The whole page.
std::string Render();
// GET /metrics.
http::Handler Handler();

}  // namespace platform::metrics
