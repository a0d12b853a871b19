/*
 * Tables of inputs and expected results pin down how a CPU quota text becomes a CPU count, and how
 * CPUs, work units and a request become a worker count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hashing/cpu_facts.hpp"
#include "platform/worker_count.hpp"

using vornak::cpus_of_cpu_max;

// Quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, and half a CPU gives 1, not
// 0. No limit, a zero period and empty text give nullopt.
TEST(WorkerCount, CgroupQuotaRoundsUpToWholeCpus) {
    const struct {
        const char* cpu_max;
        std::optional<unsigned int> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u}, {"150000 100000", 2u},
        {"50000 100000", 1u},           {"100000 0", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpus_of_cpu_max(c.cpu_max), c.cpus) << '"' << c.cpu_max << '"';
}

// Never more workers than CPUs, units or a positive request, and at least
// one; on this machine and on made-up ones.
TEST(WorkerCount, NeverAboveCpusUnitsOrTheRequest) {
    const unsigned int here = vornak::usable_cpus();
    ASSERT_GE(here, 1u);
    // With a million units and no request, only the CPU count is left to bound the result.
    EXPECT_EQ(vornak::CpuFacts::here().workers(1'000'000), here);
    // Requests of 0 and -5 set no bound, so 64 CPUs stay 64; 8 CPUs, 5 units and a request of 3
    // give 3. Zero CPUs or units still give 1.
    const struct {
        unsigned int cpus;
        uint64_t units;
        int requested;
        unsigned int workers;
    } cases[] = {
        {2, 1'000'000, 0, 2}, {64, 1'000'000, 0, 64}, {64, 1'000'000, -5, 64}, {64, 1'000'000, 2147483647, 64},
        {64, 1, 0, 1},        {64, 0, 0, 1},          {64, 1'000'000, 1, 1},   {0, 5, 0, 1},
        {8, 5, 0, 5},         {8, 5, 3, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vornak::CpuFacts(vornak::sha256_plan(), c.cpus).workers(c.units, c.requested), c.workers)
            << c.cpus << " cpus, " << c.units << " units, " << c.requested << " asked";
}
