#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "worker_count.hpp"

using vornak::cpus_of_cpu_max;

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

TEST(WorkerCount, NeverAboveCpusUnitsOrTheRequest) {
    const unsigned int cpus = vornak::usable_cpus();
    ASSERT_GE(cpus, 1u);
    EXPECT_EQ(vornak::worker_count(1'000'000, 0), cpus);
    EXPECT_EQ(vornak::worker_count(1'000'000, -5), cpus);
    EXPECT_EQ(vornak::worker_count(1'000'000, 2147483647), cpus);
    EXPECT_EQ(vornak::worker_count(1, 0), 1u);
    EXPECT_EQ(vornak::worker_count(0, 0), 1u);
    EXPECT_EQ(vornak::worker_count(1'000'000, 1), 1u);
}
