from typing import Any, Literal, Optional

def overlap_depth(hysteresis_iterations: int) -> int: ...
def canny(
    array: Any,
    low_threshold: float,
    high_threshold: float,
    *,
    sigma: float = 1.0,
    hysteresis_iterations: int = 10,
    color_order: Literal["rgb", "bgr"] = "rgb",
    border: Literal["zero", "replicate"] = "zero",
    workers: Optional[int] = None,
    backend: Literal["auto", "cpu", "cuda"] = "auto",
) -> Any: ...
