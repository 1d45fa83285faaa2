/*
 * Keeps primes in a queue guarded by one mutex and compares them byte by byte. Entries leave in
 * the order they were added; looking one up or adding it again does not renew its place.
 */
#include "signaling/crypto/accepted_primes.hpp"

#include <algorithm>

namespace sonorix::signaling::crypto {
namespace {

bool same(const bytes::binary& known, bytes::const_span prime) {
    return std::equal(known.begin(), known.end(), prime.begin(), prime.end());
}

}  // namespace

AcceptedPrimes& AcceptedPrimes::shared() {
    // Never destroyed: calls may check a prime while the process exits.
    static auto* const primes = new AcceptedPrimes();
    return *primes;
}

bool AcceptedPrimes::contains(bytes::const_span prime) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(primes.begin(), primes.end(),
                       [&](const bytes::binary& known) { return same(known, prime); });
}

void AcceptedPrimes::add(bytes::const_span prime) {
    std::lock_guard<std::mutex> lock(mutex);
    // Searched again under the lock that covers the insertion, because two threads may both have
    // missed the same prime in contains() before adding it.
    if (std::any_of(primes.begin(), primes.end(),
                    [&](const bytes::binary& known) { return same(known, prime); })) {
        return;
    }
    if (primes.size() == kCapacity) primes.pop_front();
    primes.emplace_back(prime.begin(), prime.end());
}

}  // namespace sonorix::signaling::crypto
