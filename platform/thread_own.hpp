#pragma once
// Objects each thread keeps for itself (spare buffers, idle connections, counters) that need
// destroying when the thread ends.

namespace greeter::platform {

#if defined(_WIN32)
// Runs `destroy(object)` when the calling thread ends, through the system's own per-thread
// callback (fiber-local storage). The C++ runtime of the Windows build (mingw-w64's) frees a
// thread's thread_local storage before it runs their destructors, which then work on freed
// memory: an I/O thread's list of idle connections crashed the process that way as it ended.
void destroy_at_thread_exit(void* object, void (*destroy)(void*));
#endif

// The calling thread's own T, made on its first use and destroyed when the thread ends; `Tag`
// tells apart two of one type.
template <class T, class Tag = T>
T& thread_own() {
#if defined(_WIN32)
  // Only the pointer is thread_local: it needs no destructor, and the object is on the heap.
  thread_local T* mine = nullptr;
  if (mine == nullptr) {
    mine = new T();
    destroy_at_thread_exit(mine, [](void* object) { delete static_cast<T*>(object); });
  }
  return *mine;
#else
  thread_local T mine;
  return mine;
#endif
}

}  // namespace greeter::platform
