// What a process that ends normally gives back: the slots it registered and still holds.
#ifndef PELMOR_PROCESS_END_H
#define PELMOR_PROCESS_END_H

namespace pelmor {

// Makes the process give back its slots when it returns from main, calls exit or calls
// quick_exit, once; called by every registration. A process that is killed cannot, and leaves
// its slots behind.
void give_back_slots_at_exit();

// True once the process has given its slots back at its end: from then on its calls are refused
// as before a registration, so that a module that leaves later (a static object's destructor)
// frees no slot another process has taken meanwhile and counts nothing into it.
bool process_has_left();

}  // namespace pelmor

#endif
