// The Diffie-Hellman primes that passed their (costly) check, so that checking one again is
// cheap. Bounded, so that outside input cannot grow it: the oldest entry makes room.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include <wrtc/crypto/bytes.hpp>

namespace sonorix::signaling::crypto {

class AcceptedPrimes {
public:
    // A private call sees one group in practice; a few entries keep an occasional new group
    // cheap.
    static constexpr size_t kCapacity = 8;

    // The process-wide set used by the Diffie-Hellman checks.
    static AcceptedPrimes& shared();

    bool contains(bytes::const_span prime) const;
    void add(bytes::const_span prime);

private:
    mutable std::mutex mutex;
    std::deque<bytes::binary> primes;
};

}  // namespace sonorix::signaling::crypto
