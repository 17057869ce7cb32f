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
    i32 warmup;                                 // pushes counted before queuing
    float rates[2][GYRO_BANK_SAMPLES][3];       // x, y, z in radians per second
    u64 stamps[2][GYRO_BANK_SAMPLES];           // nanoseconds
    i32 count[2];
    i32 writeBank;
    i32 readBank;
    u64 lastStamp;
    float dt;                                   // last sample interval, seconds
    float angle[3];                             // accumulated, degrees
};
