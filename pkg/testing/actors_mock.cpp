#include "pkg/testing/actors_mock.h"

namespace runtime::mocks {

// Defined here so that the mock's machinery is compiled once, not in every test.
MockActors::MockActors() {
    ON_CALL(*this, IsActorHosted(::testing::_)).WillByDefault(::testing::Return(true));
}

MockActors::~MockActors() = default;

}  // namespace runtime::mocks
