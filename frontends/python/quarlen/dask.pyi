from typing import Any, Literal, Optional

def overlap_depth(hysteresis_iterations: int) -> int: ...
def canny(
    array: Any,
    low_threshold: Optional[float] = None,
    high_threshold: Optional[float] = None,
    *,
    sigma: float = 1.0,
    hysteresis_iterations: int = 10,
    use_quantiles: bool = False,
    mask: Any = None,
    percent_not_edges: float = 0.7,
    threshold_ratio: float = 0.4,
    return_thresholds: bool = False,
    color_order: Literal["rgb", "bgr"] = "rgb",
    border: Literal["zero", "replicate"] = "replicate",
    workers: Optional[int] = None,
    backend: Literal["auto", "cpu", "cuda"] = "auto",
) -> Any: ...
