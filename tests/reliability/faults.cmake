# Injected I/O faults over whole workloads and hostile arguments to the C functions.
target_sources(vantrel_tests PRIVATE
)
