from typing import Any, Optional

import numpy as np
import numpy.typing as npt

__version__: str

def _canny(
    image: npt.NDArray[np.uint8],
    edges: npt.NDArray[np.bool_],
    threshold_low: Optional[float],
    threshold_high: Optional[float],
    iterations: int,
    sigma: float,
    color_order: str,
    border: str,
    workers: int,
    backend: str,
    quantiles: bool = False,
    percent_not_edges: float = 0.7,
    threshold_ratio: float = 0.4,
    mask: Optional[npt.NDArray[np.uint8]] = None,
) -> dict[str, Any]: ...
def _canny_stack(
    image: npt.NDArray[np.uint8],
    edges: npt.NDArray[np.bool_],
    threshold_low: float,
    threshold_high: float,
    iterations: int,
    sigma: float,
    color_order: str,
    border: str,
    workers: int,
    backend: str,
) -> dict[str, Any]: ...
def _strength_counts(
    image: npt.NDArray[np.uint8],
    mask: Optional[npt.NDArray[np.uint8]],
    sigma: float,
    color_order: str,
    border: str,
    workers: int,
) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint64]]: ...
def _thresholds_from_counts(
    squares: npt.NDArray[np.uint32],
    counts: npt.NDArray[np.uint64],
    threshold_low: Optional[float],
    threshold_high: Optional[float],
    quantiles: bool,
    percent_not_edges: float,
    threshold_ratio: float,
) -> tuple[float, float]: ...
def _gateway_reference(
    column_major: bytes,
    rows: int,
    columns: int,
    planes: int,
    threshold_low: Optional[float],
    threshold_high: Optional[float],
    iterations: float,
    sigma: float,
    border: str,
    quantiles: bool = False,
    percent_not_edges: float = 0.7,
    threshold_ratio: float = 0.4,
    mask: Optional[bytes] = None,
) -> tuple[bytes, tuple[float, float]]: ...
def _info() -> dict[str, Any]: ...
