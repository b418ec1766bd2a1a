<?php
// One uploaded file part, staged in a synced temporary file with its size and SHA-256.

declare(strict_types=1);

namespace Duskmere\Service;

final class ReceivedPart
{
    public function __construct(
        public readonly string $path,
        public readonly int $size,
        public readonly string $sha256,
    ) {
    }
}
