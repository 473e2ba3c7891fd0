// Memory of the objects that a call sequence makes and destroys for every single
// operation (the key and hash objects behind CryptoAPI and CNG handles), kept by the
// thread for its next object of the same kind.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace winapi {

// An allocator that keeps, per thread and per type, the last block given back, and
// hands it out again for the thread's next object of that type: a sequence that makes
// one object and destroys it before the next takes nothing from the heap. An object
// is destroyed (its destructor wipes what it held) before its block is kept, so a kept
// block holds nothing of it. The kept block lives in plain storage without a
// destructor, usable at any point of the thread's life; a thread-local releaser frees
// it when the thread ends, and from then on nothing is kept.
template <class T>
struct ReuseAllocator {
    using value_type = T;
    ReuseAllocator() = default;
    template <class U>
    ReuseAllocator(const ReuseAllocator<U>&) {}

    T* allocate(size_t n) {
        Kept& kept = t_kept;
        if (n == 1 && kept.block != nullptr) {
            void* block = kept.block;
            kept.block = nullptr;
            return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        Kept& kept = t_kept;
        if (n == 1 && kept.block == nullptr && !kept.ended) {
            static_cast<void>(&t_release);  // the thread frees what it keeps when it ends
            kept.block = p;
            return;
        }
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const ReuseAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const ReuseAllocator<U>&) const {
        return false;
    }

private:
    struct Kept {
        void* block;
        bool ended;
    };
    struct Release {
        ~Release() {
            Kept& kept = t_kept;
            kept.ended = true;
            ::operator delete(kept.block);
            kept.block = nullptr;
        }
    };
    static thread_local Kept t_kept;
    static thread_local Release t_release;
};

template <class T>
thread_local typename ReuseAllocator<T>::Kept ReuseAllocator<T>::t_kept;
template <class T>
thread_local typename ReuseAllocator<T>::Release ReuseAllocator<T>::t_release;

// std::make_shared<T>() with its block from the calling thread's kept one.
template <class T>
std::shared_ptr<T> makeReused() {
    return std::allocate_shared<T>(ReuseAllocator<T>());
}

}  // namespace winapi
