#pragma once
// The process-wide cached clock, whole seconds since the epoch. The event loop
// refreshes it after every wait; every time-out, expiry and age reads the
// cached value instead of asking the system. Every loop stores the same wall
// time, atomically, so any thread may refresh and read it.

// The wall clock in whole seconds, read precisely. time() reads the coarse
// clock, which can lag the precise one by several ticks on a busy virtual
// machine: a loop that sleeps until a second begins by the precise clock
// must also see that second when it wakes.
int read_clock();
// Reads the system clock, stores it and returns it.
int set_current_time();
// The value last stored by set_current_time.
int get_current_time();
