# Crash torture and the multi-process stress run, in the unit test program.
target_sources(vantrel_tests PRIVATE
)
