<?php
// The service's settings, read from environment variables on every request (the web server or serve.sh sets
// them). A missing API key is not an error here: the request guard refuses every request while it is unset.

declare(strict_types=1);

namespace Duskmere\Service;

final class Settings
{
    public const DEFAULT_KEEP_VERSIONS = 20;
    public const DEFAULT_CLOCK_SKEW_SECONDS = 300;

    public function __construct(
        public readonly string $apiKey,
        public readonly string $hmacSecret,
        public readonly string $dataDir,
        public readonly int $keepVersions,
        public readonly int $clockSkewSeconds,
    ) {
    }

    /**
     * @param string $serviceDir the folder holding public/ and src/; a relative data folder is taken from here
     * @param list<string> $publicDirs folders served to the world; the data folder may not lie inside one
     */
    public static function fromEnvironment(string $serviceDir, array $publicDirs): self
    {
        $dataDir = self::env('DUSKMERE_DATA_DIR');
        if ($dataDir === '') {
            $dataDir = $serviceDir . '/data';
        } elseif (!str_starts_with($dataDir, '/')) {
            $dataDir = $serviceDir . '/' . $dataDir;
        }
        $dataDir = self::canonical($dataDir);
        foreach ($publicDirs as $publicDir) {
            $public = self::canonical($publicDir);
            if ($dataDir === $public || str_starts_with($dataDir, rtrim($public, '/') . '/')) {
                // Saves and the database would be downloadable by anyone who guesses a name.
                throw new HttpError(500, 'DUSKMERE_DATA_DIR must not be inside the public folder.');
            }
        }
        return new self(
            self::env('DUSKMERE_API_KEY'),
            self::env('DUSKMERE_HMAC_SECRET'),
            $dataDir,
            self::positiveInt('DUSKMERE_KEEP_VERSIONS', self::DEFAULT_KEEP_VERSIONS),
            self::positiveInt('DUSKMERE_CLOCK_SKEW_SECONDS', self::DEFAULT_CLOCK_SKEW_SECONDS),
        );
    }

    /** The HMAC key, chosen the way the client chooses it. */
    public function signingKey(): string
    {
        return $this->hmacSecret !== '' ? $this->hmacSecret : $this->apiKey;
    }

    private static function env(string $name): string
    {
        $value = getenv($name);
        if ($value === false) {
            // FastCGI and Apache may hand settings over as server variables only.
            $value = $_SERVER[$name] ?? '';
        }
        return is_string($value) ? $value : '';
    }

    private static function positiveInt(string $name, int $default): int
    {
        $text = trim(self::env($name));
        if ($text === '') {
            return $default;
        }
        if (!preg_match('/\A[0-9]{1,9}\z/', $text) || (int) $text < 1) {
            throw new HttpError(500, "$name must be a whole number of at least 1.");
        }
        return (int) $text;
    }

    /** Absolute path with links resolved as far as the path exists, so a folder not yet made compares too. */
    private static function canonical(string $path): string
    {
        $rest = [];
        $probe = rtrim($path, '/');
        while ($probe !== '' && realpath($probe) === false) {
            array_unshift($rest, basename($probe));
            $probe = dirname($probe);
        }
        $base = $probe === '' ? '/' : realpath($probe);
        $parts = [];
        foreach (explode('/', $base . '/' . implode('/', $rest)) as $part) {
            if ($part === '' || $part === '.') {
                continue;
            }
            if ($part === '..') {
                array_pop($parts);
                continue;
            }
            $parts[] = $part;
        }
        return '/' . implode('/', $parts);
    }
}
