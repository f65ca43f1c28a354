target_sources(vantrel_core_objects PRIVATE
)
