// Enters a hot loop written as a template on (element type, kernel form)
// once per call: the graph's precision gives the element type (32-bit floats
// or binary16 halves), and the form is the one chosen for this process (or
// one a test asks for).
#pragma once

#include "distance/kernels.hpp"
#include "error.hpp"
#include "hnsw/graph.hpp"

namespace vantrel::hnsw {

// Calls body.template operator()<E, K>() with the element type of the graph
// and the kernel form `form`.
template <class Body>
decltype(auto) with_element_and_form(const HnswGraph& graph, distance::Form form, Body&& body) {
  using distance::Form;
  if (graph.storage().geometry().half()) {
    if (form == Form::F16c) return body.template operator()<half::Half, distance::F16c>();
    if (form != Form::Portable) panic("a kernel form was asked for that does not serve half precision");
    return body.template operator()<half::Half, distance::Portable>();
  }
  if (form == Form::Avx2) return body.template operator()<float, distance::Avx2>();
  if (form != Form::Portable) panic("a kernel form was asked for that does not serve full precision");
  return body.template operator()<float, distance::Portable>();
}

// The same with this process's form for the graph's element type.
template <class Body>
decltype(auto) with_element(const HnswGraph& graph, Body&& body) {
  const distance::Form form = graph.storage().geometry().half() ? distance::chosen_form<half::Half>()
                                                                : distance::chosen_form<float>();
  return with_element_and_form(graph, form, std::forward<Body>(body));
}

}  // namespace vantrel::hnsw
