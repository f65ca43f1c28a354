target_sources(vantrel_tests PRIVATE
)
