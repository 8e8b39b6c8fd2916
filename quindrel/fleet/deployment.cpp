/*
 * Turns the compile-time floor table into one Deployment, built on first use and shared by
 * reference from then on, while floor() hands out a copy. Table order becomes priorities 1, 2, 3.
 */
#include "quindrel/fleet/deployment.h"

#include "quindrel/fleet/deployment_values.h"

namespace quindrel::fleet {

const Deployment& built_in() {
  static const Deployment d = [] {
    Deployment out;
    out.verification_key = std::string(values::kVerificationKey);
    int64_t priority = 1;
    for (const auto& f : values::kFloor) {
      Endpoint e{std::string(f.url)};
      e.region = std::string(f.region);
      if (!f.pin.empty()) e.pin = std::string(f.pin);
      e.priority = priority++;
      out.floor.push_back(std::move(e));
    }
    return out;
  }();
  return d;
}

std::vector<Endpoint> floor() { return built_in().floor; }

}  // namespace quindrel::fleet
