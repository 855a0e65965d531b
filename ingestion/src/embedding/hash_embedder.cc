/*
 * Produces embeddings by handing the text, the model id and dimensions_ unchanged to
 * core::hashing::hash_embedding.
 */
#include "ingestion/embedding/hash_embedder.h"

#include "core/hashing/embedding.h"

namespace ingestion::embedding {

std::vector<float> HashEmbedder::embed(std::string_view text, std::string_view model_id) const {
  return core::hashing::hash_embedding(text, model_id, dimensions_);
}

}  // namespace ingestion::embedding
