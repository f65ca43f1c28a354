// Enters a hot loop written as a template on (element type, kernel form)
// once per call. A walk's element is what it reads of each slot: 32-bit
// floats or binary16 halves, or, in a quantized index, 8-bit codes; the
// exact distances (linking's diversity rule and pruning, the exact scan, the
// ranking of a search's answers) always read the vectors. The form is the one
// chosen for this process, or one a test asks for, and reaches the loop
// wrapped in its metric's adaptor (distance::Euclidean or
// distance::InnerProduct), so the loop calls K::ranked and K::reported and
// never tests the metric.
#pragma once

#include "distance/codes.hpp"
#include "distance/kernels.hpp"
#include "error.hpp"
#include "hnsw/graph.hpp"

namespace vantrel::hnsw {

// This process's kernel form for what the graph's walks read.
inline distance::Form walk_form(const HnswGraph& graph) noexcept {
  const storage::Geometry& geometry = graph.storage().geometry();
  if (geometry.quantized()) return distance::code_form();
  return geometry.half() ? distance::chosen_form<half::Half>() : distance::chosen_form<float>();
}

// Calls body.template operator()<E, M<K>>() with the adaptor M of the
// graph's metric over the form K.
template <class E, class K, class Body>
decltype(auto) with_metric(const HnswGraph& graph, Body&& body) {
  if (graph.storage().geometry().inner_product()) {
    return body.template operator()<E, distance::InnerProduct<K>>();
  }
  return body.template operator()<E, distance::Euclidean<K>>();
}

// Calls body.template operator()<E, K>() with the walk element type of the
// graph and the kernel form `form` in its metric's adaptor. With
// `over_vectors` a quantized index's walk reads its vectors (with a form for
// 32-bit floats), as when its codes are too coarse for the query.
template <class Body>
decltype(auto) with_element_and_form(const HnswGraph& graph, distance::Form form, bool over_vectors, Body&& body) {
  using distance::Form;
  using distance::codes::Code8;
  const storage::Geometry& geometry = graph.storage().geometry();
  if (geometry.quantized() && !over_vectors) {
    if (form == Form::Vnni) return with_metric<Code8, distance::codes::CodesVnni>(graph, body);
    if (form == Form::Avx2) return with_metric<Code8, distance::codes::CodesAvx2>(graph, body);
    if (form != Form::Portable) panic("a kernel form was asked for that does not serve codes");
    return with_metric<Code8, distance::codes::CodesPortable>(graph, body);
  }
  if (geometry.half()) {
    if (form == Form::F16c) return with_metric<half::Half, distance::F16c>(graph, body);
    if (form != Form::Portable) panic("a kernel form was asked for that does not serve half precision");
    return with_metric<half::Half, distance::Portable>(graph, body);
  }
  if (form == Form::Avx2) return with_metric<float, distance::Avx2>(graph, body);
  if (form != Form::Portable) panic("a kernel form was asked for that does not serve full precision");
  return with_metric<float, distance::Portable>(graph, body);
}

// The same with this process's form for the graph's walks.
template <class Body>
decltype(auto) with_element(const HnswGraph& graph, Body&& body) {
  return with_element_and_form(graph, walk_form(graph), false, std::forward<Body>(body));
}

// Calls body.template operator()<E, K>() with the element type of the stored
// vectors (halves in half precision, 32-bit floats otherwise) and this
// process's form for it, in the graph's metric's adaptor.
template <class Body>
decltype(auto) with_vector_element(const HnswGraph& graph, Body&& body) {
  if (graph.storage().geometry().half()) {
    return distance::with_kernel<half::Half>(distance::chosen_form<half::Half>(), [&]<class K>(K) -> decltype(auto) {
      return with_metric<half::Half, K>(graph, body);
    });
  }
  return distance::with_kernel<float>(distance::chosen_form<float>(), [&]<class K>(K) -> decltype(auto) {
    return with_metric<float, K>(graph, body);
  });
}

}  // namespace vantrel::hnsw
