// The gyroscope ring: samples pushed from any thread are queued into one bank
// while the frame step integrates the other.
#include "gyroring.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "pln_thread.h"

namespace {

const double kPi = 3.14159265358979323846;
const i32 kWarmupPushes = 10;

// Both live for the whole process, so a push waiting on one of them never
// meets a destroyed mutex. The push mutex guards gRing (pushes, registration
// and reset); the bank mutex guards the write bank and the swap.
PlnMutex gPushMutex = PTHREAD_MUTEX_INITIALIZER;
PlnMutex gBankMutex = PTHREAD_MUTEX_INITIALIZER;
GyroRing* gRing = nullptr;

// angle += product / pi: the product of the rate, the interval and -180 in
// single precision, the division and the sum in double. A sum beyond the
// float range leaves the angle as it was, so it stays finite.
inline float addAngle(float angle, float product) {
    const double sum = angle + static_cast<double>(product) / kPi;
    if (!(std::fabs(sum) <= static_cast<double>(FLT_MAX))) return angle;
    return static_cast<float>(sum);
}

}  // namespace

GyroRing* gyroRingActive() {
    mutexLock(&gPushMutex);
    GyroRing* r = gRing;
    mutexUnlock(&gPushMutex);
    return r;
}

void gyroRingInit(GyroRing* ring) {
    if (!ring) return;
    mutexLock(&gPushMutex);
    if (!gRing) {
        mutexLock(&gBankMutex);
        std::memset(ring, 0, sizeof *ring);
        ring->sensorType = GYRO_SENSOR_TYPE;
        gRing = ring;
        mutexUnlock(&gBankMutex);
    }
    mutexUnlock(&gPushMutex);
}

void gyroRingPush(const float* rates, i64 ts, u32 type) {
    mutexLock(&gPushMutex);
    mutexLock(&gBankMutex);
    GyroRing* r = gRing;
    // A stamp of 0, a negative one or one before the last push carries no
    // usable time; without a ring nothing is kept.
    if (r && rates && ts > 0 && static_cast<u64>(ts) >= r->pushStamp) {
        if (r->warmup < kWarmupPushes) {
            r->lastStamp = static_cast<u64>(ts);
            r->pushStamp = static_cast<u64>(ts);
            ++r->warmup;
        } else {
            const i32 w = r->writeBank;
            const bool finite = std::isfinite(rates[0]) && std::isfinite(rates[1]) &&
                                std::isfinite(rates[2]);
            if (r->count[w] < GYRO_BANK_SAMPLES && type == r->sensorType && finite) {
                const i32 k = r->count[w];
                r->rates[w][k][0] = rates[0];
                r->rates[w][k][1] = rates[1];
                r->rates[w][k][2] = rates[2];
                r->stamps[w][k] = static_cast<u64>(ts);
                r->count[w] = k + 1;
                r->pushStamp = static_cast<u64>(ts);
            }
        }
    } else if (r && rates && ts > 0 && r->warmup < kWarmupPushes) {
        ++r->warmup;  // a backwards stamp still counts for the warm-up
    }
    mutexUnlock(&gBankMutex);
    mutexUnlock(&gPushMutex);
}

void gyroRingIntegrate() {
    // Only the frame step calls this, on the thread that also registers and
    // resets the ring, so gRing cannot change under it.
    mutexLock(&gBankMutex);
    GyroRing* r = gRing;
    i32 bank = 0, n = 0;
    if (r) {
        bank = r->readBank;
        n = r->count[bank];
        r->readBank = 1 - r->readBank;
        r->writeBank = 1 - r->writeBank;
        r->count[r->writeBank] = 0;
    }
    mutexUnlock(&gBankMutex);
    if (!r || r->sensorType != GYRO_SENSOR_TYPE || n == 0) return;

    // Pushes now go to the other bank: this one is read without the lock.
    u64 t0 = r->lastStamp;
    for (i32 k = 0; k < n; ++k) {
        const u64 ts = r->stamps[bank][k];
        float dt = static_cast<float>(static_cast<double>(static_cast<i64>(ts - t0)) / 1e9);
        if (dt < 0.0f) dt = r->dt;
        r->dt = dt;
        const float* rate = r->rates[bank][k];
        for (int a = 0; a < 2; ++a)
            if (rate[a] > 0.05f || rate[a] < -0.05f)
                r->angle[a] = addAngle(r->angle[a], rate[a] * dt * -180.0f);
        if (rate[2] > 0.03f || rate[2] < -0.03f)
            r->angle[2] = addAngle(r->angle[2], dt * rate[2] * -180.0f);
        t0 = ts;
    }
    r->lastStamp = t0;
}

void gyroRingReset() {
    mutexLock(&gPushMutex);
    if (gRing) {
        mutexLock(&gBankMutex);
        std::memset(gRing, 0, sizeof *gRing);
        gRing = nullptr;
        mutexUnlock(&gBankMutex);
    }
    mutexUnlock(&gPushMutex);
}
