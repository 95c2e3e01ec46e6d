// Kernel launches: blocks spread over OpenMP threads, the threads of a block as
// cooperative fibers on Boost.Context with pooled, guarded stacks.
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <boost/context/detail/fcontext.hpp>
#include <omp.h>

#include "state.hpp"

namespace ctx = boost::context::detail;

// Bounds of the section that holds every static __shared__ variable (as its
// thread-local image); absent when no kernel declares one.
extern "C" char __start_cuda_standin_shared[] __attribute__((weak, visibility("hidden")));
extern "C" char __stop_cuda_standin_shared[] __attribute__((weak, visibility("hidden")));

namespace cuda_standin {

namespace {

/// Stack of one fiber: usable size plus a guard page below it.
constexpr std::size_t kStackBytes = std::size_t{256} << 10;
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxGridX = 2147483647;
constexpr unsigned kMaxGridY = 65535;
constexpr unsigned kMaxGridZ = 65535;
constexpr std::size_t kMaxDynamicShared = 48 * 1024;

class FiberStack {
public:
    FiberStack() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* region = mmap(nullptr, kStackBytes + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) {
            throw std::bad_alloc();
        }
        mprotect(region, page_, PROT_NONE);  // an overflowing fiber faults instead of corrupting memory
        base_ = static_cast<char*>(region);
    }
    ~FiberStack() { munmap(base_, kStackBytes + page_); }
    FiberStack(const FiberStack&) = delete;
    FiberStack& operator=(const FiberStack&) = delete;

    void* top() const { return base_ + page_ + kStackBytes; }

private:
    char* base_ = nullptr;
    std::size_t page_ = 0;
};

enum class FiberState { ready, waiting, done };

struct Fiber {
    ctx::fcontext_t context = nullptr;
    FiberState state = FiberState::ready;
    ThreadPlace place{};
};

/// Everything one OS thread needs to run blocks: its stack pool, fibers,
/// dynamic shared memory and the fiber running now.
struct Worker {
    std::vector<std::unique_ptr<FiberStack>> stacks;
    std::vector<Fiber> fibers;
    std::vector<std::uint64_t> shared;
    const KernelBody* body = nullptr;
    Fiber* current = nullptr;
    ctx::fcontext_t scheduler = nullptr;

    void reserve(std::size_t threads) {
        while (stacks.size() < threads) {
            stacks.push_back(std::make_unique<FiberStack>());
        }
        fibers.resize(threads);
    }
};

thread_local Worker worker;

/// Finds the calling thread's copy of the static shared section: the start of
/// this thread's block of the module's thread-local storage, plus the
/// section's offset in the module's thread-local image.
struct SharedSection {
    char* begin = nullptr;
    std::size_t bytes = 0;
    bool searched = false;
};

thread_local SharedSection shared_section;

int find_tls_block(dl_phdr_info* info, std::size_t, void* data) {
    auto* section = static_cast<SharedSection*>(data);
    const auto anchor = reinterpret_cast<std::uintptr_t>(__start_cuda_standin_shared);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        const std::uintptr_t image = info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_TLS && anchor >= image && anchor < image + header.p_memsz) {
            if (info->dlpi_tls_data != nullptr) {
                section->begin = static_cast<char*>(info->dlpi_tls_data) + (anchor - image);
                section->bytes = static_cast<std::size_t>(__stop_cuda_standin_shared - __start_cuda_standin_shared);
            }
            return 1;
        }
    }
    return 0;
}

/// The byte that fills a block's shared memory before it runs. All ones make
/// a NaN in every double, which a sum cannot hide but a strict maximum
/// ignores; 0x7f bytes make a huge finite double (about 1.4e306), which a
/// maximum picks. Blocks alternate between the two, and the reverse fiber
/// order swaps them, so every block meets both over the two orders.
unsigned char shared_poison(std::uint64_t block_index, bool reverse) {
    return (block_index % 2 == 0) != reverse ? 0xff : 0x7f;
}

/// Fills this thread's static shared variables with `poison`, as a new block
/// finds them (the thread's TLS block exists: `worker` lives in it).
void poison_static_shared(unsigned char poison) {
    SharedSection& section = shared_section;
    if (!section.searched) {
        section.searched = true;
        const char* first = __start_cuda_standin_shared;
        const char* last = __stop_cuda_standin_shared;
        if (first != nullptr && last > first) {
            dl_iterate_phdr(&find_tls_block, &section);
        }
    }
    if (section.bytes != 0) {
        std::memset(section.begin, poison, section.bytes);
    }
}

/// First and only frame of a fiber: runs the kernel body, then hands control
/// back to the scheduler for good.
void fiber_entry(ctx::transfer_t from) {
    Worker& w = worker;
    w.scheduler = from.fctx;
    Fiber* self = static_cast<Fiber*>(from.data);
    w.body->invoke(w.body->kernel, w.body->args);
    self->state = FiberState::done;
    ctx::jump_fcontext(w.scheduler, nullptr);
}

/// Runs one block; false when a barrier was not reached by every thread.
bool run_block(Worker& w, const KernelBody& body, dim3 grid, dim3 block, uint3 block_index,
               std::size_t shared_bytes, bool reverse) {
    const std::size_t threads = std::size_t{block.x} * block.y * block.z;
    w.reserve(threads);
    w.body = &body;
    const std::uint64_t linear_block =
        block_index.x + std::uint64_t{grid.x} * (block_index.y + std::uint64_t{grid.y} * block_index.z);
    const unsigned char poison = shared_poison(linear_block, reverse);
    poison_static_shared(poison);
    if (shared_bytes != 0) {
        w.shared.resize((shared_bytes + 7) / 8);
        std::memset(w.shared.data(), poison, w.shared.size() * 8);
    }
    for (std::size_t t = 0; t < threads; ++t) {
        Fiber& f = w.fibers[t];
        f.state = FiberState::ready;
        const auto linear = static_cast<unsigned>(t);
        f.place = ThreadPlace{{linear % block.x, (linear / block.x) % block.y, linear / (block.x * block.y)},
                              block_index, block, grid};
        f.context = ctx::make_fcontext(w.stacks[t]->top(), kStackBytes, &fiber_entry);
    }
    std::size_t finished = 0;
    while (true) {
        // One round: every ready fiber runs until it finishes or reaches a barrier.
        for (std::size_t k = 0; k < threads; ++k) {
            Fiber& f = w.fibers[reverse ? threads - 1 - k : k];
            if (f.state != FiberState::ready) {
                continue;
            }
            w.current = &f;
            f.context = ctx::jump_fcontext(f.context, &f).fctx;
            if (f.state == FiberState::done) {
                ++finished;
            }
        }
        w.current = nullptr;
        if (finished == threads) {
            return true;
        }
        if (finished != 0) {
            return false;  // some threads exited while others wait at a barrier
        }
        for (std::size_t t = 0; t < threads; ++t) {
            w.fibers[t].state = FiberState::ready;
        }
    }
}

cudaError_t check_configuration(dim3 grid, dim3 block, std::size_t shared_bytes) {
    const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0 || threads > kMaxThreadsPerBlock || block.z > 64 ||
        grid.x > kMaxGridX || grid.y > kMaxGridY || grid.z > kMaxGridZ || shared_bytes > kMaxDynamicShared) {
        return cudaErrorInvalidConfiguration;
    }
    return cudaSuccess;
}

/// Runs every block of a grid; blocks may run on any OpenMP thread, and a
/// block never leaves its OS thread.
cudaError_t run_grid(const KernelBody& body, dim3 grid, dim3 block, std::size_t shared_bytes, bool reverse) {
    const std::int64_t blocks = std::int64_t{grid.x} * grid.y * grid.z;
    bool ok = true;
    bool out_of_memory = false;
#pragma omp parallel for schedule(dynamic, 1) reduction(&& : ok) reduction(|| : out_of_memory) if (blocks > 1)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const auto linear = static_cast<std::uint64_t>(b);
        const uint3 index{static_cast<unsigned>(linear % grid.x), static_cast<unsigned>((linear / grid.x) % grid.y),
                          static_cast<unsigned>(linear / (std::uint64_t{grid.x} * grid.y))};
        try {
            ok = run_block(worker, body, grid, block, index, shared_bytes, reverse) && ok;
        } catch (const std::bad_alloc&) {  // no fiber stack: nothing may leave the parallel region
            out_of_memory = true;
        }
    }
    if (out_of_memory) {
        return cudaErrorMemoryAllocation;
    }
    return ok ? cudaSuccess : cudaErrorLaunchFailure;
}

}  // namespace

const ThreadPlace& here() { return worker.current->place; }

void block_barrier() {
    Worker& w = worker;
    w.current->state = FiberState::waiting;
    w.scheduler = ctx::jump_fcontext(w.scheduler, nullptr).fctx;
}

void* dynamic_shared() { return worker.shared.data(); }

cudaError_t launch(KernelBody body, dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t handle,
                   const void* const* pointers, std::size_t pointer_count) {
    State& s = state();
    if (const cudaError_t status = device_status(); status != cudaSuccess) {
        return record(status);
    }
    if (const cudaError_t status = check_configuration(grid, block, shared_bytes); status != cudaSuccess) {
        return record(status);
    }
    const int device = current_device();
    CUstream_st* stream = nullptr;
    if (const cudaError_t status = resolve_stream(handle, device, &stream); status != cudaSuccess) {
        return record(status);
    }
    s.kernel_launches.fetch_add(1);
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        const std::uint64_t geometry[7] = {grid.x, grid.y, grid.z, block.x, block.y, block.z, shared_bytes};
        std::memcpy(s.last_launch, geometry, sizeof(geometry));
    }
    if (any_foreign(pointers, pointer_count, device)) {
        // Without peer access, memory of another device is an illegal address.
        return record(submit(stream, [] { return cudaErrorIllegalAddress; }));
    }
    const bool reverse = s.fiber_order.load() != 0;
    return record(submit(stream, [body = std::move(body), grid, block, shared_bytes, reverse] {
        return run_grid(body, grid, block, shared_bytes, reverse);
    }));
}

}  // namespace cuda_standin
