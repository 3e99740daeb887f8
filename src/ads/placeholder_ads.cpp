// Placeholder so the object library is never empty.
namespace norvia { namespace { [[maybe_unused]] constexpr int kUnusedads = 0; } }
