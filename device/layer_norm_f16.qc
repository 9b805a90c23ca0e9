// Affine LayerNorm codelets (plain and fused with a residual add).

// Codelet LayerNormAffineF16.
    .section .text.__runCodelet_LayerNormAffineF16,"ax",4
    .global __runCodelet_LayerNormAffineF16
    .type __runCodelet_LayerNormAffineF16, @function
__runCodelet_LayerNormAffineF16:
    .native __runCodelet_LayerNormAffineF16
    br m10

// Codelet AddLayerNormAffineF16.
    .section .text.__runCodelet_AddLayerNormAffineF16,"ax",4
    .global __runCodelet_AddLayerNormAffineF16
    .type __runCodelet_AddLayerNormAffineF16, @function
__runCodelet_AddLayerNormAffineF16:
    .native __runCodelet_AddLayerNormAffineF16
    br m10
