#include "lumo/detection.h"

#include <cstddef>
#include <cstdint>

#include "detection/probability_map.h"
#include "lumo/detail/planar_input.h"

namespace lumo {

Detection::Detection(const std::string& model_path, const detail::SessionThreads& threads)
    : env_(detail::make_environment("Detection")),
      // Each page brings an input shape of its own, so a memory plan per shape is rarely
      // used again (six 300- and 150-dpi pages read twice by one engine: peak memory
      // 1207 -> 727 MB, a page's second reading 889 -> 822 ms; one page read over and
      // over takes the same time either way).
      session_(env_, model_path, threads, detail::RunMemory::on_demand),
      input_name(session_.input_name(0)) {}

bool Detection::accepts_any_size() const {
  const std::vector<int64_t> shape = session_.input_shape(0);
  return shape.size() == 4 && shape[2] < 0 && shape[3] < 0;
}

std::vector<std::vector<cv::Point>> Detection::operator()(const cv::Mat& image) {
  return (*this)(image, limit_side_len);
}

std::vector<std::vector<cv::Point>> Detection::operator()(const cv::Mat& image,
                                                          int max_side_px) {
  // A page with R + C < 64 is padded to at least 32 x 32; the map then covers the padded
  // page, so boxes are scaled with the padded size (landing on the text) and clipped to
  // the page as passed in.
  const cv::Mat page = image.rows + image.cols < 64 ? zero_pad(image) : image;
  const cv::Mat scaled = resize(page, max_side_px);
  const int rows = scaled.rows;
  const int cols = scaled.cols;

  // The buffer is declared before the tensor that views it, and outlives the run.
  std::vector<float> input(std::size_t{3} * static_cast<std::size_t>(rows) * cols, 0.0f);
  detail::write_planar(scaled, detail::Normalization{1.0f, mean, inv_std}, input.data(), rows,
                       cols);
  const Ort::MemoryInfo memory = detail::cpu_memory_info();
  std::vector<Ort::Value> inputs;
  inputs.push_back(detail::float_tensor(memory, input.data(), input.size(), {1, 3, rows, cols}));
  const std::vector<Ort::Value> outputs = session_.run({input_name.c_str()}, inputs, {"output"});

  const cv::Mat pred = detail::probability_map(outputs.front(), session_.file_name());
  const cv::Mat bitmap = detail::binarize(pred, thresh);
  const auto boxes = boxes_from_bitmap(pred, bitmap, page.cols, page.rows).first;
  return filter_polygon(boxes, image.rows, image.cols);
}

}  // namespace lumo
