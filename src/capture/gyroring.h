// The gyroscope ring: two banks of queued angular-rate samples, embedded in
// the GuideState.
#pragma once

#include "pln_types.h"

enum {
    GYRO_BANK_SAMPLES = 50,
    GYRO_SENSOR_TYPE = 4,
};

struct GyroRing {
    u32 sensorType;
    i32 warmup;                            // pushes counted before queuing
    float rates[2][GYRO_BANK_SAMPLES][3];  // x, y, z in radians per second
    u64 stamps[2][GYRO_BANK_SAMPLES];      // nanoseconds
    i32 count[2];
    i32 writeBank;
    i32 readBank;
    u64 lastStamp;
    float dt;        // last sample interval, seconds
    float angle[3];  // accumulated, degrees
    u64 pushStamp;   // last pushed time stamp (push side)
};

// Registers and clears the ring when none is registered.
void gyroRingInit(GyroRing* ring);
// Queues one sample into the registered ring (dropped after 50 a bank, for
// another type, a time stamp of 0 or going backwards, non-finite rates).
void gyroRingPush(const float* rates, i64 timestampNs, u32 sensorType);
// Swaps the banks and integrates the queued rates into the angles.
void gyroRingIntegrate();
// Clears and unregisters the ring.
void gyroRingReset();
// The registered ring, null when none (for the engine's own steps and tests).
GyroRing* gyroRingActive();
