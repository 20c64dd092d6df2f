#pragma once

// Suspends the calling thread for the given number of milliseconds.
void SleepMs(unsigned milliseconds);
