#pragma once

#include <gsl/gsl_rng.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace fakes {

// An independent MT19937 with the same 1998 seeding as ours, to check our
// generator and the fills drawn from it against. (It swaps seed 0 for a
// default seed of its own, so never compare seed 0 with it.)
class ReferenceGenerator {
 public:
  explicit ReferenceGenerator(uint32_t seed) : rng_(gsl_rng_alloc(gsl_rng_mt19937_1998), &gsl_rng_free) {
    gsl_rng_set(rng_.get(), seed);
  }
  uint32_t next() { return static_cast<uint32_t>(gsl_rng_get(rng_.get())); }
  // The byte stream: four bytes per output, least significant first.
  std::vector<uint8_t> bytes(std::size_t count) {
    std::vector<uint8_t> result;
    while (result.size() < count) {
      const uint32_t output = next();
      for (int k = 0; k < 4 && result.size() < count; ++k) result.push_back(static_cast<uint8_t>(output >> (8 * k)));
    }
    return result;
  }

 private:
  std::unique_ptr<gsl_rng, decltype(&gsl_rng_free)> rng_;
};

}  // namespace fakes
